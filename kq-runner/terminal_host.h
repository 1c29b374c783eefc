// The terminal host: the program's screen and keyboard on an interactive terminal. It takes the
// terminal over for the whole run (raw input, alternate screen, mouse reporting, bracketed paste,
// hidden cursor), draws the text screen in the CGA colours as 24-bit colour, turns keys, mouse
// reports, resizes and the break signals into input events, gives the terminal back while a SHELL
// command runs or the job is stopped (SIGTSTP: the suspend key), takes it over again and repaints
// the screen when the job goes on (SIGCONT), and restores it when it is released (or when the
// process ends on a fatal diagnostic).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq-runner/cell_renderer.h"
#include "kq-runner/key_decoder.h"
#include "kq-runner/runner.h"
#include "kq-runtime/alarm.h"
#include "kq-runtime/host.h"
#include "kq-runtime/screen.h"

namespace kqrunner {

// The 16 CGA colours as 0xRRGGBB, indexed by a colour number's low 4 bits.
extern const std::array<std::uint32_t, 16> kCgaPalette;

inline constexpr std::string_view kTerminalTooSmall = "Terminal zu klein: Minimum 80x25";

// Draws the screen into the renderer's frame, begun at the terminal's size: from the top-left
// corner as much of the screen as fits, each wide character over its continuation cells, the
// visible cursor as an inverted cell. A frame narrower than 80 or lower than 25 cells shows only
// a single-line box around the whole frame with kTerminalTooSmall inside.
void draw_screen_frame(const kqruntime::TextScreen& screen, CellRenderer& renderer);

// Presents screens through a renderer, composing again only the rows whose cells or cursor changed
// since the last frame; the rest are the last frame's rows.
class ScreenPresenter {
 public:
  // Appends the bytes that show the screen on a terminal of cols x rows to out.
  void present(const kqruntime::TextScreen& screen, std::uint64_t cols, std::uint64_t rows, std::string& out);
  // The terminal's contents are unknown: the next frame clears it and writes every cell.
  void invalidate() {
    renderer_.invalidate();
    remembered_ = false;
  }
  // The terminal lost its contents: appends the bytes that draw the last frame again, whole.
  void repaint(std::string& out) { renderer_.redraw(out); }
  const CellRenderer& renderer() const { return renderer_; }

 private:
  struct Shown {
    const kqruntime::TextScreen* screen = nullptr;  // compared by address only
    std::vector<kqruntime::ScreenCell> cells;
    std::uint64_t cols = 0, rows = 0;
    std::uint64_t cursor_row = 0, cursor_col = 0;
    bool cursor_visible = false;
  };
  CellRenderer renderer_;
  Shown last_;
  bool remembered_ = false;
};

class TerminalHost final : public kqruntime::Host {
 public:
  // Takes the terminal over. None when standard input and output are not both terminals of this
  // process's foreground, or when any step fails; whatever was done is then undone.
  static std::unique_ptr<TerminalHost> set_up();
  // The terminal size now, when the terminal reports one.
  static std::optional<TerminalSize> query_size();

  // Gives the terminal back: colours reset, cursor shown, mouse reporting and bracketed paste
  // off, alternate screen left, the saved terminal attributes set again.
  ~TerminalHost() override;
  TerminalHost(const TerminalHost&) = delete;
  TerminalHost& operator=(const TerminalHost&) = delete;

  // Runs "/bin/sh" "-c" command on the primary screen with the terminal's own modes; a break
  // (SIGINT, SIGTERM) while it runs ends it, and the program does not see that break.
  kqruntime::ShellResult run_shell(std::string_view command) override;
  void present(const kqruntime::TextScreen& screen) override;
  // Blocking polls wait in slices of 10 ms, so that the break flags are seen within 10 ms.
  std::optional<kqruntime::InputEvent> poll_event(bool blocking) override;
  std::optional<kqruntime::InputEvent> wait_event(std::optional<std::uint64_t> deadline) override;
  std::uint64_t elapsed_ms() override;
  kqruntime::Alarm* alarm() override { return &alarm_; }

 private:
  TerminalHost();
  std::optional<kqruntime::InputEvent> poll_now();
  // SIGTSTP: the terminal given back, the process stopped; then taken over again.
  void suspend();
  // After SIGCONT: full-screen mode again (the modes may have been changed while the process was
  // stopped) and the whole screen repainted.
  void take_over_again();
  // Waits up to ms (less while the key decoder holds bytes) for terminal input; false on an error
  // of the wait.
  bool wait_input(std::uint64_t ms);
  std::int32_t wait_child(int pid, bool& failed);

  ScreenPresenter presenter_;
  KeyDecoder decoder_;
  std::string out_;
  std::chrono::steady_clock::time_point start_;
  kqruntime::Alarm alarm_;  // on the scale of elapsed_ms
  std::uint64_t columns_ = 80;
  std::uint64_t rows_ = 25;
  std::optional<TerminalSize> frame_size_;  // the size frames are drawn at
};

}  // namespace kqrunner
