// The built-in table: ids 0 to 156 in their fixed order. An id whose handler is not part of this
// runtime yet holds builtin_unavailable, which raises error 73, never a silent no-op.
#include "kq-runtime/builtins.h"

namespace kqruntime {

void builtin_beep(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_check_text_argument(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_command_line(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_shell(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_shell_function(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_text_buffer_append(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);
void builtin_text_buffer_get(BuiltinResult&, RuntimeContext&, Host&, std::span<const Value>);

const std::array<BuiltinEntry, kBuiltinCount> builtin_table = {{
    {builtin_unavailable, "builtin_len"},  // 0
    {builtin_unavailable, "builtin_left_str"},  // 1
    {builtin_unavailable, "builtin_right_str"},  // 2
    {builtin_unavailable, "builtin_mid_str"},  // 3
    {builtin_unavailable, "builtin_instr"},  // 4
    {builtin_unavailable, "builtin_ucase_str"},  // 5
    {builtin_unavailable, "builtin_lcase_str"},  // 6
    {builtin_unavailable, "builtin_ltrim_str"},  // 7
    {builtin_unavailable, "builtin_rtrim_str"},  // 8
    {builtin_unavailable, "builtin_space_str"},  // 9
    {builtin_unavailable, "builtin_string_str"},  // 10
    {builtin_unavailable, "builtin_chr_str"},  // 11
    {builtin_unavailable, "builtin_asc"},  // 12
    {builtin_unavailable, "builtin_str_str"},  // 13
    {builtin_unavailable, "builtin_val"},  // 14
    {builtin_unavailable, "builtin_hex_str"},  // 15
    {builtin_unavailable, "builtin_oct_str"},  // 16
    {builtin_unavailable, "builtin_mid_statement"},  // 17
    {builtin_unavailable, "builtin_abs"},  // 18
    {builtin_unavailable, "builtin_sgn"},  // 19
    {builtin_unavailable, "builtin_int"},  // 20
    {builtin_unavailable, "builtin_fix"},  // 21
    {builtin_unavailable, "builtin_sqr"},  // 22
    {builtin_unavailable, "builtin_exp"},  // 23
    {builtin_unavailable, "builtin_log"},  // 24
    {builtin_unavailable, "builtin_sin"},  // 25
    {builtin_unavailable, "builtin_cos"},  // 26
    {builtin_unavailable, "builtin_tan"},  // 27
    {builtin_unavailable, "builtin_atn"},  // 28
    {builtin_unavailable, "builtin_rnd"},  // 29
    {builtin_unavailable, "builtin_randomize"},  // 30
    {builtin_print_item, "builtin_print_item"},  // 31
    {builtin_print_item, "builtin_print_item"},  // 32
    {builtin_print_comma, "builtin_print_comma"},  // 33
    {builtin_print_tab, "builtin_print_tab"},  // 34
    {builtin_print_spc, "builtin_print_spc"},  // 35
    {builtin_print_newline, "builtin_print_newline"},  // 36
    {builtin_print_using, "builtin_print_using"},  // 37
    {builtin_number_to_text, "builtin_number_to_text"},  // 38
    {builtin_set_currency, "builtin_set_currency"},  // 39
    {builtin_unavailable, "builtin_cls"},  // 40
    {builtin_unavailable, "builtin_color"},  // 41
    {builtin_unavailable, "builtin_locate"},  // 42
    {builtin_unavailable, "builtin_width"},  // 43
    {builtin_unavailable, "builtin_view_print"},  // 44
    {builtin_unavailable, "builtin_cls_mode"},  // 45
    {builtin_unavailable, "builtin_key_define"},  // 46
    {builtin_unavailable, "builtin_key_list"},  // 47
    {builtin_unavailable, "builtin_key_line"},  // 48
    {builtin_cursor_row, "builtin_cursor_row"},  // 49
    {builtin_cursor_column, "builtin_cursor_column"},  // 50
    {builtin_unavailable, "builtin_screen_char"},  // 51
    {builtin_unavailable, "builtin_inkey"},  // 52
    {builtin_unavailable, "builtin_input_chars"},  // 53
    {builtin_unavailable, "builtin_timer"},  // 54
    {builtin_unavailable, "builtin_date_str"},  // 55
    {builtin_unavailable, "builtin_time_str"},  // 56
    {builtin_unavailable, "builtin_set_date"},  // 57
    {builtin_unavailable, "builtin_set_time"},  // 58
    {builtin_unavailable, "builtin_now"},  // 59
    {builtin_unavailable, "builtin_dateserial"},  // 60
    {builtin_unavailable, "builtin_timeserial"},  // 61
    {builtin_unavailable, "builtin_datevalue"},  // 62
    {builtin_unavailable, "builtin_timevalue"},  // 63
    {builtin_unavailable, "builtin_day"},  // 64
    {builtin_unavailable, "builtin_month"},  // 65
    {builtin_unavailable, "builtin_year"},  // 66
    {builtin_unavailable, "builtin_weekday"},  // 67
    {builtin_unavailable, "builtin_hour"},  // 68
    {builtin_unavailable, "builtin_minute"},  // 69
    {builtin_unavailable, "builtin_second"},  // 70
    {builtin_command_line, "builtin_command_line"},  // 71
    {builtin_const_int_zero, "builtin_const_int_zero"},  // 72
    {builtin_unavailable, "builtin_sleep"},  // 73
    {builtin_beep, "builtin_beep"},  // 74
    {builtin_unavailable, "builtin_fv"},  // 75
    {builtin_unavailable, "builtin_pv"},  // 76
    {builtin_unavailable, "builtin_pmt"},  // 77
    {builtin_unavailable, "builtin_nper"},  // 78
    {builtin_unavailable, "builtin_ipmt"},  // 79
    {builtin_unavailable, "builtin_ppmt"},  // 80
    {builtin_unavailable, "builtin_rate"},  // 81
    {builtin_unavailable, "builtin_npv"},  // 82
    {builtin_unavailable, "builtin_irr"},  // 83
    {builtin_unavailable, "builtin_mirr"},  // 84
    {builtin_unavailable, "builtin_sln"},  // 85
    {builtin_unavailable, "builtin_syd"},  // 86
    {builtin_unavailable, "builtin_ddb"},  // 87
    {builtin_unavailable, "builtin_open_file"},  // 88
    {builtin_unavailable, "builtin_close_file"},  // 89
    {builtin_unavailable, "builtin_close_all_files"},  // 90
    {builtin_select_print_channel, "builtin_select_print_channel"},  // 91
    {builtin_write_items, "builtin_write_items"},  // 92
    {builtin_unavailable, "builtin_eof"},  // 93
    {builtin_unavailable, "builtin_lof"},  // 94
    {builtin_unavailable, "builtin_loc"},  // 95
    {builtin_unavailable, "builtin_seek_position"},  // 96
    {builtin_unavailable, "builtin_seek"},  // 97
    {builtin_unavailable, "builtin_freefile"},  // 98
    {builtin_unavailable, "builtin_file_attr"},  // 99
    {builtin_unavailable, "builtin_check_file_open"},  // 100
    {builtin_unavailable, "builtin_kill"},  // 101
    {builtin_unavailable, "builtin_name"},  // 102
    {builtin_unavailable, "builtin_files"},  // 103
    {builtin_unavailable, "builtin_chdir"},  // 104
    {builtin_check_text_argument, "builtin_check_text_argument"},  // 105
    {builtin_unavailable, "builtin_mkdir"},  // 106
    {builtin_unavailable, "builtin_rmdir"},  // 107
    {builtin_unavailable, "builtin_curdir"},  // 108
    {builtin_unavailable, "builtin_dir"},  // 109
    {builtin_unavailable, "builtin_printer_column"},  // 110
    {builtin_shell, "builtin_shell"},  // 111
    {builtin_shell_function, "builtin_shell_function"},  // 112
    {builtin_unavailable, "builtin_number_to_bytes"},  // 113
    {builtin_unavailable, "builtin_bytes_to_number"},  // 114
    {builtin_unavailable, "builtin_environ_get"},  // 115
    {builtin_unavailable, "builtin_environ_set"},  // 116
    {builtin_const_long_65536, "builtin_const_long_65536"},  // 117
    {builtin_unavailable, "builtin_reset_files"},  // 118
    {builtin_no_op, "builtin_no_op"},  // 119
    {builtin_no_op, "builtin_no_op"},  // 120
    {builtin_const_long_8192, "builtin_const_long_8192"},  // 121
    {builtin_no_op, "builtin_no_op"},  // 122
    {builtin_const_int_zero, "builtin_const_int_zero"},  // 123
    {builtin_empty_text, "builtin_empty_text"},  // 124
    {builtin_unavailable, "builtin_isam_open"},  // 125
    {builtin_unavailable, "builtin_isam_createindex"},  // 126
    {builtin_unavailable, "builtin_isam_deleteindex"},  // 127
    {builtin_unavailable, "builtin_isam_setindex"},  // 128
    {builtin_unavailable, "builtin_isam_getindex"},  // 129
    {builtin_unavailable, "builtin_isam_insert"},  // 130
    {builtin_unavailable, "builtin_isam_retrieve"},  // 131
    {builtin_unavailable, "builtin_isam_update"},  // 132
    {builtin_unavailable, "builtin_isam_delete"},  // 133
    {builtin_unavailable, "builtin_isam_deletetable"},  // 134
    {builtin_unavailable, "builtin_isam_move_first"},  // 135
    {builtin_unavailable, "builtin_isam_move_last"},  // 136
    {builtin_unavailable, "builtin_isam_move_next"},  // 137
    {builtin_unavailable, "builtin_isam_move_previous"},  // 138
    {builtin_unavailable, "builtin_isam_seek_eq"},  // 139
    {builtin_unavailable, "builtin_isam_seek_gt"},  // 140
    {builtin_unavailable, "builtin_isam_seek_ge"},  // 141
    {builtin_unavailable, "builtin_isam_begintrans"},  // 142
    {builtin_unavailable, "builtin_isam_committrans"},  // 143
    {builtin_unavailable, "builtin_isam_rollback"},  // 144
    {builtin_unavailable, "builtin_isam_savepoint"},  // 145
    {builtin_unavailable, "builtin_isam_buffer_budget"},  // 146
    {builtin_unavailable, "builtin_isam_bof"},  // 147
    {builtin_signal_user_event, "builtin_signal_user_event"},  // 148
    {builtin_unavailable, "builtin_message_box"},  // 149
    {builtin_unavailable, "builtin_input_box"},  // 150
    {builtin_text_buffer_append, "builtin_text_buffer_append"},  // 151
    {builtin_text_buffer_get, "builtin_text_buffer_get"},  // 152
    {builtin_unavailable, "builtin_line"},  // 153
    {builtin_unavailable, "builtin_paint"},  // 154
    {builtin_unavailable, "builtin_view_graphics"},  // 155
    {builtin_unavailable, "builtin_local_time_known"},  // 156
}};

}  // namespace kqruntime
