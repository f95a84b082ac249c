// PostgreSQL LISTEN/NOTIFY on Korvel's event loop: one client listens on a
// channel and runs the loop; a second client sends three notifications.
// Each arrives at the observer with its payload; after the third the
// observer stops the loop.
//
//   listen_notify DATABASE USER [PASSWORD]
//   listen_notify 'postgresql://app@localhost/shop' app
#include <korvel/korvel.h>
#include <korvel/notification.h>
#include <korvel/runloop.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATABASE USER [PASSWORD]\n", argv[0]);
    return 2;
  }
  korvel::KorvelConfig config{.backend = "Postgres", .database = argv[1], .user = argv[2]};
  if (argc > 3) config.password = argv[3];
  auto listener = korvel::Korvel::create(config);
  auto sender = korvel::Korvel::create(config);

  auto loop = korvel::RunLoop::current();
  int received = 0;
  auto& centre = korvel::NotificationCenter::defaultCenter();
  korvel::ScopedObserver observer =
      centre.observe("jobs", listener.get(), [&](const korvel::Notification& notification) {
        std::printf("jobs: %s\n", std::string(notification.userInfo()->get("Payload").text()).c_str());
        if (++received == 3) loop->stop();
      });
  listener->listen("jobs");

  for (int i = 1; i <= 3; ++i) sender->notify("jobs", "job " + std::to_string(i));
  // The notifications arrive on the listener's socket, which its watcher in
  // this thread's loop drains while the loop runs.
  loop->runFor(30);
  return received == 3 ? 0 : 1;
}
