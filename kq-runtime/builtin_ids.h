// The built-in ids, written once: the enum `BuiltinId` and the table `builtin_table` are made from
// this list. The order is the contract with the compiler: an id is never renumbered, reused or
// removed.
//
// B(id, Name, handler): the handler is part of this runtime.
// U(id, Name, handler): the handler's slot holds builtin_unavailable, which raises error 73.
// Ids that share a handler (31 and 32, 72 and 123, 119, 120 and 122) number their later names.
#pragma once

#include <cstddef>
#include <cstdint>

// Holds one row per built-in and leaves the meaning of a row to whoever expands it: B and U are
// parameters, so a user passes in its own row macros and gets each row rewritten by them. The enum
// and the count below are two such expansions, and both pass one macro for both parameters. Rows
// have no separator between them, so a row macro must bring its own, such as a trailing comma or a
// leading plus. Each row but the last ends in a backslash; a row added after 156 needs one put on
// 156 first, and a // comment inside would swallow the rows after it.
#define KQ_BUILTINS(B, U)                                 \
  B(0, Len, builtin_len)                                  \
  B(1, LeftStr, builtin_left_str)                         \
  B(2, RightStr, builtin_right_str)                       \
  B(3, MidStr, builtin_mid_str)                           \
  B(4, Instr, builtin_instr)                              \
  B(5, UcaseStr, builtin_ucase_str)                       \
  B(6, LcaseStr, builtin_lcase_str)                       \
  B(7, LtrimStr, builtin_ltrim_str)                       \
  B(8, RtrimStr, builtin_rtrim_str)                       \
  B(9, SpaceStr, builtin_space_str)                       \
  B(10, StringStr, builtin_string_str)                    \
  B(11, ChrStr, builtin_chr_str)                          \
  B(12, Asc, builtin_asc)                                 \
  B(13, StrStr, builtin_str_str)                          \
  B(14, Val, builtin_val)                                 \
  B(15, HexStr, builtin_hex_str)                          \
  B(16, OctStr, builtin_oct_str)                          \
  B(17, MidStatement, builtin_mid_statement)              \
  B(18, Abs, builtin_abs)                                 \
  B(19, Sgn, builtin_sgn)                                 \
  B(20, Int, builtin_int)                                 \
  B(21, Fix, builtin_fix)                                 \
  B(22, Sqr, builtin_sqr)                                 \
  B(23, Exp, builtin_exp)                                 \
  B(24, Log, builtin_log)                                 \
  B(25, Sin, builtin_sin)                                 \
  B(26, Cos, builtin_cos)                                 \
  B(27, Tan, builtin_tan)                                 \
  B(28, Atn, builtin_atn)                                 \
  B(29, Rnd, builtin_rnd)                                 \
  B(30, Randomize, builtin_randomize)                     \
  B(31, PrintItem, builtin_print_item)                    \
  B(32, PrintItem2, builtin_print_item)                   \
  B(33, PrintComma, builtin_print_comma)                  \
  B(34, PrintTab, builtin_print_tab)                      \
  B(35, PrintSpc, builtin_print_spc)                      \
  B(36, PrintNewline, builtin_print_newline)              \
  B(37, PrintUsing, builtin_print_using)                  \
  B(38, NumberToText, builtin_number_to_text)             \
  B(39, SetCurrency, builtin_set_currency)                \
  B(40, Cls, builtin_cls)                                 \
  B(41, Color, builtin_color)                             \
  B(42, Locate, builtin_locate)                           \
  B(43, Width, builtin_width)                             \
  B(44, ViewPrint, builtin_view_print)                    \
  B(45, ClsMode, builtin_cls_mode)                        \
  B(46, KeyDefine, builtin_key_define)                    \
  B(47, KeyList, builtin_key_list)                        \
  B(48, KeyLine, builtin_key_line)                        \
  B(49, CursorRow, builtin_cursor_row)                    \
  B(50, CursorColumn, builtin_cursor_column)              \
  B(51, ScreenChar, builtin_screen_char)                  \
  B(52, Inkey, builtin_inkey)                             \
  B(53, InputChars, builtin_input_chars)                  \
  B(54, Timer, builtin_timer)                             \
  B(55, DateStr, builtin_date_str)                        \
  B(56, TimeStr, builtin_time_str)                        \
  B(57, SetDate, builtin_set_date)                        \
  B(58, SetTime, builtin_set_time)                        \
  B(59, Now, builtin_now)                                 \
  B(60, Dateserial, builtin_dateserial)                   \
  B(61, Timeserial, builtin_timeserial)                   \
  B(62, Datevalue, builtin_datevalue)                     \
  B(63, Timevalue, builtin_timevalue)                     \
  B(64, Day, builtin_day)                                 \
  B(65, Month, builtin_month)                             \
  B(66, Year, builtin_year)                               \
  B(67, Weekday, builtin_weekday)                         \
  B(68, Hour, builtin_hour)                               \
  B(69, Minute, builtin_minute)                           \
  B(70, Second, builtin_second)                           \
  B(71, CommandLine, builtin_command_line)                \
  B(72, ConstIntZero, builtin_const_int_zero)             \
  B(73, Sleep, builtin_sleep)                             \
  B(74, Beep, builtin_beep)                               \
  B(75, Fv, builtin_fv)                                   \
  B(76, Pv, builtin_pv)                                   \
  B(77, Pmt, builtin_pmt)                                 \
  B(78, Nper, builtin_nper)                               \
  B(79, Ipmt, builtin_ipmt)                               \
  B(80, Ppmt, builtin_ppmt)                               \
  B(81, Rate, builtin_rate)                               \
  B(82, Npv, builtin_npv)                                 \
  B(83, Irr, builtin_irr)                                 \
  B(84, Mirr, builtin_mirr)                               \
  B(85, Sln, builtin_sln)                                 \
  B(86, Syd, builtin_syd)                                 \
  B(87, Ddb, builtin_ddb)                                 \
  B(88, OpenFile, builtin_open_file)                      \
  B(89, CloseFile, builtin_close_file)                    \
  B(90, CloseAllFiles, builtin_close_all_files)           \
  B(91, SelectPrintChannel, builtin_select_print_channel) \
  B(92, WriteItems, builtin_write_items)                  \
  B(93, Eof, builtin_eof)                                 \
  B(94, Lof, builtin_lof)                                 \
  B(95, Loc, builtin_loc)                                 \
  B(96, SeekPosition, builtin_seek_position)              \
  B(97, Seek, builtin_seek)                               \
  B(98, Freefile, builtin_freefile)                       \
  B(99, FileAttr, builtin_file_attr)                      \
  B(100, CheckFileOpen, builtin_check_file_open)          \
  B(101, Kill, builtin_kill)                              \
  B(102, Name, builtin_name)                              \
  B(103, Files, builtin_files)                            \
  B(104, Chdir, builtin_chdir)                            \
  B(105, CheckTextArgument, builtin_check_text_argument)  \
  B(106, Mkdir, builtin_mkdir)                            \
  B(107, Rmdir, builtin_rmdir)                            \
  B(108, Curdir, builtin_curdir)                          \
  B(109, Dir, builtin_dir)                                \
  B(110, PrinterColumn, builtin_printer_column)           \
  B(111, Shell, builtin_shell)                            \
  B(112, ShellFunction, builtin_shell_function)           \
  B(113, NumberToBytes, builtin_number_to_bytes)          \
  B(114, BytesToNumber, builtin_bytes_to_number)          \
  B(115, EnvironGet, builtin_environ_get)                 \
  B(116, EnvironSet, builtin_environ_set)                 \
  B(117, ConstLong65536, builtin_const_long_65536)        \
  B(118, ResetFiles, builtin_reset_files)                 \
  B(119, NoOp, builtin_no_op)                             \
  B(120, NoOp2, builtin_no_op)                            \
  B(121, ConstLong8192, builtin_const_long_8192)          \
  B(122, NoOp3, builtin_no_op)                            \
  B(123, ConstIntZero2, builtin_const_int_zero)           \
  B(124, EmptyText, builtin_empty_text)                   \
  B(125, IsamOpen, builtin_isam_open)                     \
  B(126, IsamCreateindex, builtin_isam_createindex)       \
  B(127, IsamDeleteindex, builtin_isam_deleteindex)       \
  B(128, IsamSetindex, builtin_isam_setindex)             \
  B(129, IsamGetindex, builtin_isam_getindex)             \
  B(130, IsamInsert, builtin_isam_insert)                 \
  B(131, IsamRetrieve, builtin_isam_retrieve)             \
  B(132, IsamUpdate, builtin_isam_update)                 \
  B(133, IsamDelete, builtin_isam_delete)                 \
  B(134, IsamDeletetable, builtin_isam_deletetable)       \
  B(135, IsamMoveFirst, builtin_isam_move_first)          \
  B(136, IsamMoveLast, builtin_isam_move_last)            \
  B(137, IsamMoveNext, builtin_isam_move_next)            \
  B(138, IsamMovePrevious, builtin_isam_move_previous)    \
  B(139, IsamSeekEq, builtin_isam_seek_eq)                \
  B(140, IsamSeekGt, builtin_isam_seek_gt)                \
  B(141, IsamSeekGe, builtin_isam_seek_ge)                \
  B(142, IsamBegintrans, builtin_isam_begintrans)         \
  B(143, IsamCommittrans, builtin_isam_committrans)       \
  B(144, IsamRollback, builtin_isam_rollback)             \
  B(145, IsamSavepoint, builtin_isam_savepoint)           \
  B(146, IsamBufferBudget, builtin_isam_buffer_budget)    \
  B(147, IsamBof, builtin_isam_bof)                       \
  B(148, SignalUserEvent, builtin_signal_user_event)      \
  U(149, MessageBox, builtin_message_box)                 \
  U(150, InputBox, builtin_input_box)                     \
  B(151, TextBufferAppend, builtin_text_buffer_append)    \
  B(152, TextBufferGet, builtin_text_buffer_get)          \
  B(153, Line, builtin_line)                              \
  B(154, Paint, builtin_paint)                            \
  B(155, ViewGraphics, builtin_view_graphics)             \
  B(156, LocalTimeKnown, builtin_local_time_known)

namespace kqruntime {

// The fixed underlying type keeps an id at 16 bits, and an id above 65535 in the list would not
// compile. Being scoped, the enum can use short names such as Int, Name, Line and Second without
// clashing with others in the namespace, and a value turns into a number only through a cast,
// which builtin_number does. A repeated name is a compile error, but a repeated number is not: two
// names would silently become equal. A number cast to this type need not be a listed id, so one
// from outside has to be compared with kBuiltinCount first.
enum class BuiltinId : std::uint16_t {
// Turns a row into one enumerator and drops the handler, so this header needs no declaration of
// any handler. B(31, PrintItem, builtin_print_item) becomes PrintItem = 31, and the next row
// becomes PrintItem2 = 32: rows with a common handler still get distinct values. The value comes
// from the row's number and not from its position, so moving a row would leave the enum as it is.
// The comma at the end separates the rows, and the one left after the last row is allowed in an
// enum.
#define KQ_BUILTIN_ENUM(id, name, handler) name = id,
  // The same macro goes in for B and for U, so an unavailable built-in is named like the rest:
  // MessageBox is 149 and InputBox is 150, and code can refer to them whether or not a real
  // handler stands behind them. The row macro is looked up here, at the expansion, so it has to
  // stay defined until after this line.
  KQ_BUILTINS(KQ_BUILTIN_ENUM, KQ_BUILTIN_ENUM)
#undef KQ_BUILTIN_ENUM
};

// Ignores all three arguments and leaves one +1 for each row. The plus sign doubles as the
// separator that the list lacks, so the rows join into a single constant expression.
#define KQ_BUILTIN_ONE(id, name, handler) +1
// Expands to 0 +1 +1 and so on, 157 for the rows 0 to 156; the leading 0 keeps the expression
// valid even for an empty list. This counts rows and does not look at their numbers. It equals the
// highest id plus one only because the ids start at 0, leave no gap and do not repeat. If 158 were
// added without 157, the count would be 158, and a check of id < kBuiltinCount would turn away the
// new id 158 while letting the unused 157 through. So a new row takes the current count as its id.
// U rows count too, since their ids are taken.
inline constexpr std::size_t kBuiltinCount = 0 KQ_BUILTINS(KQ_BUILTIN_ONE, KQ_BUILTIN_ONE);
#undef KQ_BUILTIN_ONE

// The id's number, the operand of CallBuiltin.
constexpr std::uint16_t builtin_number(BuiltinId id) { return static_cast<std::uint16_t>(id); }

}  // namespace kqruntime
