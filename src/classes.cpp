#include "korvel/classes.h"

#include <mutex>
#include <set>
#include <string>

namespace korvel {

namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

// Made on first use and never destroyed: modules may ask during the
// process's own teardown, after function-local statics would have gone.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

bool registerClassName(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.names.emplace(name).second;
}

bool unregisterClassName(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto found = r.names.find(name);
  if (found == r.names.end()) return false;
  r.names.erase(found);
  return true;
}

bool isClassNameRegistered(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  return r.names.find(name) != r.names.end();
}

}  // namespace korvel
