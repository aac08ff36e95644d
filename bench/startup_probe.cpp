// Measures start-up of X11 programs side by side: for each run it starts the
// programs in turn, takes the time from fork until the X server reports the
// program's first top-level window mapped, lets the program settle, ends it
// and reads its peak resident memory from wait4.
//
// Usage: startup_probe RUNS SETTLE_MS PROGRAM [PROGRAM ...]   (needs DISPLAY)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One run's result. start_ms stays -1 when the X connection ends before a window is seen.
struct Sample {
  double start_ms;
  double peak_rss_mb;
};

struct Display {
  xcb_connection_t* conn;
  xcb_window_t root;
};

// Exits with status 2 when no display can be opened, so callers get a working connection.
Display open_display() {
  int screen_index = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_index);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "cannot open the X display\n");
    std::exit(2);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // xcb_connect gives the screen number from DISPLAY, and the iterator starts at screen 0: for
  // ":0.1" the loop steps once.
  for (int i = 0; i < screen_index; ++i) xcb_screen_next(&it);
  // Selected on the root window, this mask reports the mapping of its direct children, which are
  // the top-level windows.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(conn, it.data->root, XCB_CW_EVENT_MASK, &mask);
  // xcb buffers requests. The flush sends the selection out before any program is started.
  xcb_flush(conn);
  return {conn, it.data->root};
}

Sample run_once(const Display& display, const char* program, int settle_ms) {
  // Drop events left over from the previous program.
  while (auto* ev = xcb_poll_for_event(display.conn)) std::free(ev);

  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program, program, static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves the parent's stdio buffers and exit handlers,
    // copied by fork, alone.
    _exit(127);
  }
  double start_ms = -1;
  while (start_ms < 0) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> ev(xcb_wait_for_event(display.conn),
                                                                  &std::free);
    if (!ev) break;
    // The top bit of response_type marks events sent by another client, so it is masked off before
    // comparing.
    if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY) {
      auto* map = reinterpret_cast<xcb_map_notify_event_t*>(ev.get());
      // Override-redirect windows, such as menus and tooltips, bypass the window manager and don't
      // count as the program's window.
      if (map->event == display.root && !map->override_redirect)
        start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
  }
  // Memory taken during this pause still counts towards the peak, but start_ms is already fixed.
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, so earlier runs don't raise its peak. On Linux
  // ru_maxrss is in KiB: 51200 becomes 50.0 MiB.
  wait4(pid, &status, 0, &usage);
  return {start_ms, usage.ru_maxrss / 1024.0};
}

// Sorts its own copy, so the caller's order is kept. An even count averages the middle two: 1, 2,
// 3, 10 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS SETTLE_MS PROGRAM [PROGRAM ...]\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int settle_ms = std::atoi(argv[2]);
  const std::vector<std::string> programs(argv + 3, argv + argc);
  const Display display = open_display();

  // These results are dropped: the first start also pays for reading files from disk, which later
  // runs find cached.
  for (const auto& p : programs) run_once(display, p.c_str(), settle_ms);  // warm-up

  std::vector<std::vector<Sample>> samples(programs.size());
  // Programs alternate within each round (A B, A B), so a slow change in the machine's load falls
  // on all of them alike.
  for (int r = 0; r < runs; ++r)
    for (std::size_t i = 0; i < programs.size(); ++i)
      samples[i].push_back(run_once(display, programs[i].c_str(), settle_ms));

  std::vector<double> start_median, rss_median;
  std::printf("%-40s %12s %12s %12s %14s\n", "program", "start p50 ms", "start min", "start max",
              "peak RSS MiB");
  for (std::size_t i = 0; i < programs.size(); ++i) {
    std::vector<double> starts, rss;
    for (const auto& s : samples[i]) starts.push_back(s.start_ms), rss.push_back(s.peak_rss_mb);
    start_median.push_back(median(starts));
    rss_median.push_back(median(rss));
    std::printf("%-40s %12.1f %12.1f %12.1f %14.1f\n", programs[i].c_str(), start_median.back(),
                *std::min_element(starts.begin(), starts.end()),
                *std::max_element(starts.begin(), starts.end()), rss_median.back());
  }
  // The first program is the baseline: medians of 150 ms against 100 ms print 1.50x. With one
  // program no ratio is printed.
  for (std::size_t i = 1; i < programs.size(); ++i)
    std::printf("ratio %s / %s: start %.2fx, peak RSS %.2fx\n", programs[i].c_str(), programs[0].c_str(),
                start_median[i] / start_median[0], rss_median[i] / rss_median[0]);
  xcb_disconnect(display.conn);
  return 0;
}
