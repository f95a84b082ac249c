// What the MySQL benchmarks share: the server that the KORVEL_MY_* variables
// name (scripts/bench starts a throwaway one), a raw Connector/C connection
// of its administrative user, and a Korvel client of the same.
#pragma once

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvel/korvel.h"

namespace bench {

inline std::string myEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] inline void fail(const char* what, MYSQL* handle) {
  std::fprintf(stderr, "%s: %s\n", what, mysql_error(handle));
  std::exit(1);
}

// A raw connection; the benchmark stops when it cannot be made. With
// `localInfile`, LOAD DATA LOCAL may be sent over it.
struct MySQLConnection {
  MYSQL* handle = mysql_init(nullptr);
  explicit MySQLConnection(bool localInfile = false) {
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned int local = localInfile ? 1 : 0;
    mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &local);
    if (!mysql_real_connect(handle, myEnv("KORVEL_MY_HOST").c_str(), myEnv("KORVEL_MY_ADMIN_USER").c_str(), "",
                            myEnv("KORVEL_MY_DATABASE").c_str(),
                            static_cast<unsigned>(std::atoi(myEnv("KORVEL_MY_PORT").c_str())), nullptr, 0))
      fail("connect", handle);
  }
  ~MySQLConnection() { mysql_close(handle); }
  MySQLConnection(const MySQLConnection&) = delete;
  MySQLConnection& operator=(const MySQLConnection&) = delete;
  // Runs a statement, its result (if any) read and dropped.
  void exec(const std::string& sql) {
    if (mysql_real_query(handle, sql.data(), sql.size()) != 0) fail(sql.substr(0, 60).c_str(), handle);
    if (MYSQL_RES* result = mysql_store_result(handle)) mysql_free_result(result);
  }
};

inline korvel::KorvelConfig mysqlKorvelConfig() {
  return {.backend = "MySQL",
          .database = myEnv("KORVEL_MY_DATABASE") + "@" + myEnv("KORVEL_MY_HOST") + ":" + myEnv("KORVEL_MY_PORT"),
          .user = myEnv("KORVEL_MY_ADMIN_USER"),
          .password = ""};
}

}  // namespace bench
