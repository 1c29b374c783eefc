// Presenting the text screen on the terminal: composing the frame from the screen and the bytes
// the renderer sends, for a whole 80 x 25 screen drawn afresh, for a one-cell change and for an
// unchanged screen. Counters: bytes written per present. The bytes go to a pseudo-terminal whose
// other side a thread drains, as bench/present_peer.py does for ncurses on the same changes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include <string>

#include "kq-runner/terminal_host.h"
#include "kq-runtime/screen.h"

namespace {

using kqrunner::ScreenPresenter;
using kqruntime::TextScreen;

// A screen of text in several colours on every row.
TextScreen filled_screen() {
  TextScreen s;
  s.cursor_visible = false;
  for (int row = 0; row < 25; ++row) {
    s.cursor_row = static_cast<std::uint64_t>(row);
    s.cursor_col = 0;
    s.fg = static_cast<std::uint8_t>(row % 16);
    s.bg = static_cast<std::uint8_t>(row % 8);
    for (int col = 0; col < 80; ++col) s.put_char(static_cast<char32_t>('A' + (row + col) % 26), false);
  }
  return s;
}

// The slave side of a pseudo-terminal; a thread reads the master side empty.
struct Sink {
  Sink() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    fd = ::open(::ptsname(master), O_WRONLY | O_NOCTTY);
    termios t;
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    drain = std::thread([this] {
      char buf[65536];
      while (::read(master, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Sink() {
    ::close(fd);
    ::close(master);
    drain.join();
  }
  void write(const std::string& bytes) {
    if (!bytes.empty()) benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
  }
  int master = -1, fd = -1;
  std::thread drain;
};

std::size_t present(const TextScreen& screen, ScreenPresenter& p, std::string& out, Sink& sink) {
  out.clear();
  p.present(screen, 80, 25, out);
  sink.write(out);
  return out.size();
}

void BM_PresentFullScreen(benchmark::State& state) {
  const TextScreen screen = filled_screen();
  ScreenPresenter r;
  std::string out;
  Sink sink;
  std::size_t bytes = 0;
  for (auto _ : state) {
    r.invalidate();
    bytes = present(screen, r, out, sink);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PresentFullScreen);

void BM_PresentOneCellChange(benchmark::State& state) {
  TextScreen screen = filled_screen();
  ScreenPresenter r;
  std::string out;
  Sink sink;
  present(screen, r, out, sink);
  std::size_t bytes = 0;
  char32_t c = U'a';
  const bool other_colours = state.range(0) != 0;
  for (auto _ : state) {
    screen.cursor_row = 12;
    screen.cursor_col = 40;
    // Row 12 is drawn in 12 on 4; the renderer's pen is where the last write left it.
    const bool odd = c % 2 != 0;
    screen.fg = other_colours ? (odd ? 14 : 13) : 12;
    screen.bg = other_colours ? (odd ? 1 : 2) : 4;
    screen.put_char(c, false);
    c = c == U'z' ? U'a' : c + 1;
    bytes = present(screen, r, out, sink);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Argument 0: in the colours of the cells around it; 1: in other colours each time.
BENCHMARK(BM_PresentOneCellChange)->Arg(0)->Arg(1);

// Argument 0: as the interpreter presents every 1024th statement, not marked changed; 1: marked
// changed with the same cells.
void BM_PresentUnchanged(benchmark::State& state) {
  TextScreen screen = filled_screen();
  ScreenPresenter r;
  std::string out;
  Sink sink;
  present(screen, r, out, sink);
  screen.dirty = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = present(screen, r, out, sink);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PresentUnchanged)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
