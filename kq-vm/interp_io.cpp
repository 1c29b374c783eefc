// The statements that read into variables or move records: INPUT and LINE INPUT from the
// keyboard, INPUT # and LINE INPUT #, GET and PUT, FIELD, LSET and RSET.
#include "kq-runtime/builtins.h"
#include "kq-runtime/input_items.h"
#include "kq-runtime/memory_limits.h"
#include "kq-runtime/record_codec.h"
#include "kq-runtime/utf8.h"
#include "kq-vm/interp.h"

namespace kqvm {

namespace err = kqruntime::err;
using kqruntime::FileChannel;
using kqruntime::FileMode;
using kqruntime::Reference;
using Kind = Value::Kind;

namespace {

// Whether two references name the same place: the same global, local slot, element of the same
// array body, or field path of the same record body.
bool same_place(const Reference& a, const Reference& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Reference::Kind::Global: return a.global_index() == b.global_index();
    case Reference::Kind::Local: return a.local_slot() == b.local_slot();
    case Reference::Kind::Element:
      return a.element_index() == b.element_index() && a.element_array().same(b.element_array());
    case Reference::Kind::Field: return a.field_root().same(b.field_root()) && a.field_path() == b.field_path();
  }
  return false;
}

// The declared type of a GET or PUT variable by its kind code (text variables: kind 8 and above).
TypeInit get_put_type(std::uint8_t kind, std::uint16_t extra) {
  switch (kind) {
    case 1: return {ValueType::Int, 0};
    case 2: return {ValueType::Lng, 0};
    case 3: return {ValueType::Sng, 0};
    case 4: return {ValueType::Dbl, 0};
    case 5: return {ValueType::Cur, 0};
    case 6: return {ValueType::FixedStr, extra};
    case 7: return {ValueType::Udt, extra};
    default: return {ValueType::FixedStr, 0};
  }
}

}  // namespace

Vm::Step Vm::exec_input(const Instr& in, std::uint64_t index, Host& host) {
  const std::size_t count = in.u8(0);
  const bool line_input = in.flag(1);
  const std::uint16_t prompt = in.u16(2);
  const bool question = in.flag(3);
  // The targets stay on the stack until the statement is done, so that a rerun finds them.
  if (stack_.size() < count) return raise(err::InternalError);
  const std::size_t base = stack_.size() - count;
  for (std::size_t i = 0; i < count; ++i)
    if (!stack_[base + i].is(Kind::Ref)) return raise(err::TypeMismatch);

  // The frame that executes the statement; an event pump may push another on top of it.
  const std::size_t frame = frames_.size() - 1;
  if (!frames_.cold(frame).reading()) {
    if (prompt != 0xFFFF) ctx_.screen.write_text(program_.constants[prompt].view());
    if (question) ctx_.screen.write_text("? ");
  }
  LineRead read = read_keyboard_line(host, PendingLineInput::Mode::Line, 0);
  if (read.kind == LineRead::Kind::Failed) return raise(read.code);
  if (read.kind == LineRead::Kind::Pending) {
    frames_[frame].pc = index;
    return Step::Continue;
  }

  if (line_input) {
    if (count == 0) return raise(err::InternalError);
    if (!store_through_ref(stack_[base].as_ref(), kqruntime::text_value_from_owned(std::move(read.text))))
      return raise(err::TypeMismatch);
    stack_.resize(base);
    return Step::Continue;
  }

  const std::vector<std::string_view> items = kqruntime::split_input_line(read.text);
  std::vector<Value> values;
  bool redo = items.size() != count;
  for (std::size_t i = 0; i < count && !redo; ++i) {
    auto current = read_through_ref(stack_[base + i].as_ref());
    if (!current) return raise(current.error().code);
    std::optional<Value> v = kqruntime::convert_input_item(current->kind(), items[i]);
    if (!v) redo = true;
    else values.push_back(std::move(*v));
  }
  if (redo) {
    // Nothing has been stored; the statement starts again with its prompt.
    ctx_.screen.write_text("Redo from start\n");
    frames_[frame].pc = index;
    return Step::Continue;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (!store_through_ref(stack_[base + i].as_ref(), std::move(values[i]))) return raise(err::TypeMismatch);
  stack_.resize(base);
  return Step::Continue;
}

Vm::Step Vm::exec_input_file(const Instr& in) {
  const std::size_t count = in.u8(0);
  const bool line_input = in.flag(1);
  // Statements name few targets: no allocation for up to four.
  Value few[4];
  std::vector<Value> many(count > 4 ? count : 0);
  const std::span<Value> targets(count > 4 ? many.data() : few, count);
  for (std::size_t i = count; i-- > 0;) {
    if (!pop_value(targets[i])) return Step::Error;
    if (!targets[i].is(Kind::Ref)) return raise(err::TypeMismatch);
  }
  std::int32_t number;
  if (!pop_long(number)) return Step::Error;

  const auto open_for_input = [&](FileChannel*& out) -> std::uint16_t {
    out = ctx_.files.find(number);
    if (!out) return err::BadFileNameOrNumber;
    return out->mode() == FileMode::Input ? 0 : err::BadFileMode;
  };

  // A text read into a target. A global or local that holds a text of its own (shared with no
  // other value) takes the bytes into that text's block, so that a loop reading line after line
  // into one variable allocates nothing; any other target gets a new text.
  const auto store_text = [&](const kqruntime::Reference& ref, std::string_view text) {
    Value* place = nullptr;
    if (ref.kind() == kqruntime::Reference::Kind::Global && ref.global_index() < globals_.size())
      place = &globals_[ref.global_index()];
    else if (ref.kind() == kqruntime::Reference::Kind::Local && ref.local_slot() < slots_.size())
      place = &slots_[ref.local_slot()];
    if (place && place->is(Kind::Str)) {
      place->set_text(text);
      return true;
    }
    return static_cast<bool>(store_through_ref(ref, Value::str(text)));
  };

  if (line_input) {
    FileChannel* f;
    if (const std::uint16_t e = open_for_input(f); e != 0) return raise(e);
    auto line = kqruntime::read_file_line(*f);
    if (!line) return raise(line.error().code);
    if (count == 0) return raise(err::InternalError);
    if (!store_text(targets[0].as_ref(), *line)) return raise(err::TypeMismatch);
    return Step::Continue;
  }

  for (const Value& target : targets) {
    FileChannel* f;
    if (const std::uint16_t e = open_for_input(f); e != 0) return raise(e);
    auto item = kqruntime::read_file_item(*f);
    if (!item) return raise(item.error().code);
    Kind kind;
    {
      // The copy of the current value goes before the store, so that it does not share the text.
      auto current = read_through_ref(target.as_ref());
      if (!current) return raise(current.error().code);
      kind = current->kind();
    }
    // Targets stored before a later failure keep their new values.
    if (kind == Kind::Str) {
      if (!store_text(target.as_ref(), item->text)) return raise(err::TypeMismatch);
      continue;
    }
    std::optional<Value> v = kqruntime::convert_input_item(kind, item->text);
    if (!v) return raise(err::BadFileName);
    if (!store_through_ref(target.as_ref(), std::move(*v))) return raise(err::TypeMismatch);
  }
  return Step::Continue;
}

Vm::Step Vm::exec_get_put(const Instr& in) {
  const bool put = in.flag(0), numbered = in.flag(1);
  const std::uint8_t kind = in.u8(2);
  Value variable;
  if (kind != 0) {
    if (!pop_value(variable)) return Step::Error;
    if (!variable.is(Kind::Ref)) return raise(err::TypeMismatch);
  }
  std::int32_t given = 0, number;
  if (numbered && !pop_long(given)) return Step::Error;
  if (!pop_long(number)) return Step::Error;

  FileChannel* f = ctx_.files.find(number);
  if (!f) return raise(err::BadFileNameOrNumber);
  if (numbered && given < 1) return raise(err::IllegalFunctionCall);
  const std::uint64_t n = numbered ? static_cast<std::uint64_t>(given) : f->position;

  TypeInit type = get_put_type(kind, in.u16(3));
  std::optional<Value> current;
  if (kind >= 8) {
    auto v = read_through_ref(variable.as_ref());
    if (!v) return raise(v.error().code);
    if (!v->is(Kind::Str)) return raise(err::TypeMismatch);
    type.extra = static_cast<std::uint32_t>(
        std::min<std::size_t>(kqruntime::count_chars(v->as_str().view()), UINT32_MAX));
    current = std::move(v).value();
  }
  const auto& types = program_.record_types;
  const auto read_current = [&]() -> std::optional<std::uint16_t> {
    if (current) return std::nullopt;
    auto v = read_through_ref(variable.as_ref());
    if (!v) return v.error().code;
    current = std::move(v).value();
    return std::nullopt;
  };

  if (f->mode() == FileMode::Binary) {
    if (kind == 0) return Step::Continue;
    const std::optional<std::uint64_t> size = kqruntime::record_field_size(type, types);
    if (!size) return raise(err::TypeMismatch);
    if (*size > kqruntime::kMaxIoBufferBytes) return raise(err::OutOfMemory);
    // Numbers and short records in place, longer ones in a buffer of their own.
    std::uint8_t small[64] = {};
    std::vector<std::uint8_t> large;
    std::span<std::uint8_t> bytes(small, *size <= sizeof small ? *size : 0);
    if (*size > sizeof small) {
      large.resize(*size);
      bytes = large;
    }
    if (put) {
      if (auto e = read_current()) return raise(*e);
      std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
      if (auto r = kqruntime::encode_record_field(bytes, 0, *current, type, types); !r) return raise(r.error().code);
      if (auto r = f->put_at(n, bytes); !r) return raise(r.error().code);
      return Step::Continue;
    }
    if (auto r = f->read_at_into(n, bytes); !r) return raise(r.error().code);
    auto decoded = kqruntime::decode_record_field(bytes, 0, type, types);
    if (!decoded) return raise(decoded.error().code);
    if (!store_through_ref(variable.as_ref(), std::move(decoded->value))) return raise(err::TypeMismatch);
    return Step::Continue;
  }

  if (!put) {
    if (auto r = f->get_record(n); !r) return raise(r.error().code);
    if (const std::uint16_t e = refresh_fields(number); e != 0) return raise(e);
    if (kind == 0) return Step::Continue;
    f = ctx_.files.find(number);
    auto decoded = kqruntime::decode_record_field(f->record_buffer, 0, type, types);
    if (!decoded) return raise(decoded.error().code);
    if (!store_through_ref(variable.as_ref(), std::move(decoded->value))) return raise(err::TypeMismatch);
    return Step::Continue;
  }
  if (kind != 0) {
    if (auto e = read_current()) return raise(*e);
    std::fill(f->record_buffer.begin(), f->record_buffer.end(), static_cast<std::uint8_t>(' '));
    // A failed encode leaves the buffer blank-filled with what was written before the failure.
    if (auto r = kqruntime::encode_record_field(f->record_buffer, 0, *current, type, types); !r)
      return raise(r.error().code);
  }
  if (auto r = f->put_record(n); !r) return raise(r.error().code);
  return Step::Continue;
}

Vm::Step Vm::exec_field(const Instr& in) {
  const std::size_t pairs = in.u8(0);
  std::vector<std::pair<std::int32_t, Value>> bindings(pairs);
  for (std::size_t i = pairs; i-- > 0;) {
    if (!pop_value(bindings[i].second)) return Step::Error;
    if (!bindings[i].second.is(Kind::Ref)) return raise(err::TypeMismatch);
    if (!pop_long(bindings[i].first)) return Step::Error;
  }
  std::int32_t number;
  if (!pop_long(number)) return Step::Error;
  FileChannel* f = ctx_.files.find(number);
  if (!f) return raise(err::BadFileNameOrNumber);

  f->fields.clear();
  std::uint64_t offset = 0;
  for (auto& [width, target] : bindings) {
    if (width < 0) return raise(err::IllegalFunctionCall);
    const std::uint64_t bytes = std::uint64_t{4} * static_cast<std::uint64_t>(width);
    if (offset + bytes > f->record_buffer.size()) return raise(err::FieldOverflow);
    if (!local_field_bindings_ && target.as_ref().kind() == Reference::Kind::Local) {
      // The frames now living return through pop_frame, which ends such bindings; later ones are
      // marked as they are pushed.
      local_field_bindings_ = true;
      for (CallFrame& frame : frames_) frame.needs_pop = true;
    }
    f->fields.push_back({std::move(target), offset, static_cast<std::uint64_t>(width)});
    offset += bytes;
  }
  if (const std::uint16_t e = refresh_fields(number); e != 0) return raise(e);
  return Step::Continue;
}

std::uint16_t Vm::refresh_fields(std::int32_t file_number) {
  FileChannel* f = ctx_.files.find(file_number);
  if (!f) return err::BadFileNameOrNumber;
  const std::size_t count = f->fields.size();
  if (count == 1) {
    const kqruntime::FieldBinding& b = f->fields[0];
    if (!store_through_ref(b.target.as_ref(), kqruntime::decode_fixed_text_value(f->record_buffer, b.offset, b.width)))
      return err::TypeMismatch;
    return 0;
  }
  // Every area is read before the first store; records name few fields: no list for up to eight.
  Value few[8];
  std::vector<Value> many(count > 8 ? count : 0);
  const std::span<Value> texts(count > 8 ? many.data() : few, count);
  for (std::size_t i = 0; i < count; ++i) {
    const kqruntime::FieldBinding& b = f->fields[i];
    texts[i] = kqruntime::decode_fixed_text_value(f->record_buffer, b.offset, b.width);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (!store_through_ref(f->fields[i].target.as_ref(), std::move(texts[i]))) return err::TypeMismatch;
  return 0;
}

// A binding to a local slot lives as long as the slot's frame: once the frame is popped the slot
// index may name a local of the next procedure called, which GET, LSET and RSET must not reach.
void Vm::end_local_field_bindings(std::uint64_t slot_base) {
  const auto dead = [slot_base](const kqruntime::FieldBinding& b) {
    const Reference& r = b.target.as_ref();
    return r.kind() == Reference::Kind::Local && r.local_slot() >= slot_base;
  };
  bool any_left = false;
  for (const auto& [number, channel] : ctx_.files) {
    std::erase_if(channel->fields, dead);
    for (const kqruntime::FieldBinding& b : channel->fields)
      any_left |= b.target.as_ref().kind() == Reference::Kind::Local;
  }
  local_field_bindings_ = any_left;
}

Vm::Step Vm::exec_lset_rset(const Instr& in) {
  const bool right = in.flag(0);
  Value value, target;
  if (!pop_value(value) || !pop_value(target)) return Step::Error;
  if (!target.is(Kind::Ref)) return raise(err::TypeMismatch);
  const Reference& place = target.as_ref();
  if (!value.is(Kind::Str)) {
    if (!store_through_ref(place, std::move(value))) return raise(err::TypeMismatch);
    return Step::Continue;
  }
  const std::string_view text = value.as_str().view();

  // The first FIELD binding of the place, files in ascending number order.
  for (const auto& [number, channel] : ctx_.files) {
    for (const kqruntime::FieldBinding& b : channel->fields) {
      if (!same_place(b.target.as_ref(), place)) continue;
      kqruntime::encode_fixed_text(channel->record_buffer, b.offset, b.width, text, right);
      if (!store_through_ref(place, kqruntime::decode_fixed_text_value(channel->record_buffer, b.offset, b.width)))
        return raise(err::TypeMismatch);
      return Step::Continue;
    }
  }

  // Unbound: the text cut or padded to the length of the variable's current text.
  auto current = read_through_ref(place);
  if (!current) return raise(current.error().code);
  const std::size_t n = kqruntime::count_chars(current->is(Kind::Str) ? current->as_str().view() : text);
  const std::string_view kept = text.substr(0, kqruntime::char_prefix_bytes(text, n));
  const std::string blanks(n - kqruntime::count_chars(kept), ' ');
  std::string result = right ? blanks + std::string(kept) : std::string(kept) + blanks;
  if (!store_through_ref(place, kqruntime::text_value_from_owned(std::move(result)))) return raise(err::TypeMismatch);
  return Step::Continue;
}

}  // namespace kqvm
