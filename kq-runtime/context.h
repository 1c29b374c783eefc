// The runtime library's state of one program run, passed to every built-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kq-runtime/clock.h"
#include "kq-runtime/console.h"
#include "kq-runtime/fileio.h"
#include "kq-runtime/input.h"
#include "kq-runtime/isam.h"
#include "kq-runtime/rnd.h"
#include "kq-runtime/screen.h"
#include "kq-runtime/softkeys.h"
#include "kq-runtime/traps.h"

namespace kqruntime {

// Built fresh for every program of a RUN chain; nothing carries over. Move-only (the screen is).
struct RuntimeContext {
  TextScreen screen;
  InputQueue input;
  TrapTable traps;

  // Set only by deliver_input_event. interrupt_requested: a user break, the run ends as
  // Interrupted and every wait for input gives up. input_closed: the host's input ended for good.
  bool interrupt_requested = false;
  bool input_closed = false;

  PrintState print;
  std::string currency = "$";  // the currency prefix of PRINT USING
  std::string command_line;    // COMMAND$
  IsamState isam;
  RndState rnd;
  std::string text_buffer;  // BuiltinId::TextBufferAppend and TextBufferGet
  ClockSettings clock;
  FileTable files;  // open regular files by number; dropping it closes them
  SoftKeys softkeys;        // KEY n texts and the soft-key line

  // The names of the last DIR$ listing and the index of the next one DIR$ returns.
  std::vector<std::string> dir_listing;
  std::uint64_t dir_position = 0;

  // Further components of the run state (soft keys) go here.
};

}  // namespace kqruntime
