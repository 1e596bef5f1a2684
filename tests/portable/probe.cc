// A program that needs the C++ runtime of GCC 12 or later when that runtime
// is shared: std::condition_variable::wait is GLIBCXX_3.4.30.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

int main() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done; });
  }
  t.join();
  std::puts("done");
  return 0;
}
