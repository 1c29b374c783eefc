// Built-in calls, object instructions, SLEEP, READ and the I/O statements.
#include <bit>

#include "kq-runtime/builtins.h"
#include "kq-runtime/input.h"
#include "kq-runtime/numconv.h"
#include "kq-vm/interp.h"

namespace kqvm {

namespace err = kqruntime::err;

namespace {

// Both the scan below and call_builtin's file buffering ask this. A print built-in missing here
// would write its item at once and would also end the scan for the item before it.
bool prints(kqruntime::BuiltinId id) {
  using B = kqruntime::BuiltinId;
  switch (id) {
    case B::PrintItem: case B::PrintItem2: case B::PrintComma: case B::PrintTab: case B::PrintSpc:
    case B::PrintNewline: case B::PrintUsing: case B::WriteItems:
      return true;
    default: return false;
  }
}

// The built-ins that only compute a value from their arguments, the clock, the random sequence or
// the screen's cells: none reaches a file, the input, a frame or the program's flow.
bool computes_only(kqruntime::BuiltinId id) {
  using B = kqruntime::BuiltinId;
  switch (id) {
    case B::Len: case B::LeftStr: case B::RightStr: case B::MidStr: case B::Instr: case B::UcaseStr:
    case B::LcaseStr: case B::LtrimStr: case B::RtrimStr: case B::SpaceStr: case B::StringStr: case B::ChrStr:
    case B::Asc: case B::StrStr: case B::Val: case B::HexStr: case B::OctStr:
    case B::Abs: case B::Sgn: case B::Int: case B::Fix: case B::Sqr: case B::Exp: case B::Log: case B::Sin:
    case B::Cos: case B::Tan: case B::Atn: case B::Rnd:
    case B::NumberToText: case B::CursorRow: case B::CursorColumn: case B::ScreenChar:
    case B::Timer: case B::DateStr: case B::TimeStr: case B::Now: case B::Dateserial: case B::Timeserial:
    case B::Datevalue: case B::Timevalue: case B::Day: case B::Month: case B::Year: case B::Weekday:
    case B::Hour: case B::Minute: case B::Second: case B::LocalTimeKnown:
    case B::Fv: case B::Pv: case B::Pmt: case B::Nper: case B::Ipmt: case B::Ppmt: case B::Rate: case B::Npv:
    case B::Irr: case B::Mirr: case B::Sln: case B::Syd: case B::Ddb:
    case B::NumberToBytes: case B::BytesToNumber: case B::CommandLine: case B::ConstIntZero:
    case B::ConstIntZero2: case B::ConstLong65536: case B::ConstLong8192: case B::EmptyText:
      return true;
    // Leaving a pure built-in out of this list costs only an extra write. Listing one with an
    // effect would let it run while bytes of the file are still held back.
    default: return false;
  }
}

// Whether the print built-in at index is followed by another one of the same statement through
// instructions that only compute values (pushes, loads, arithmetic, conversions, comparisons and
// computing built-ins): nothing can run, wait, look at a file or leave the statement between the
// two but an error, so the first one's bytes may wait for the second. The scan ends at the first
// other instruction (a statement marker, a jump, a call, any other built-in), so the last item of
// the statement writes what its statement holds.
bool next_print_follows(const std::vector<Instr>& code, std::uint64_t index) {
  // For the sequence print, LoadLocal, AddI2, print, the scan from the first print passes the load
  // and the addition and answers true. From the second print it answers false unless a further
  // print follows in the same way.
  for (std::uint64_t i = index + 1; i < code.size(); ++i) {
    const Op op = code[i].op;
    switch (op) {
      case Op::PushInt: case Op::PushLng: case Op::PushSng: case Op::PushDbl: case Op::PushCur: case Op::PushStr:
      case Op::Dup: case Op::LoadGlobal: case Op::LoadLocal: case Op::LoadRef: case Op::LoadArr: case Op::LoadElem:
      case Op::LoadField: case Op::ArrBound: case Op::FixStr:
        continue;
      case Op::CallBuiltin: {
        const kqruntime::BuiltinId id{code[i].u16(0)};
        if (prints(id)) return true;
        if (computes_only(id)) continue;
        return false;
      }
      // The range test leans on the declaration order of Op: whatever stands from AddI2 to CmpStr
      // is taken as pure computation, so an instruction with an effect must not be declared
      // between the two.
      default:
        // Arithmetic, concatenation, conversions, logical operators and comparisons.
        if (op >= Op::AddI2 && op <= Op::CmpStr) continue;
        return false;
    }
  }
  return false;
}

}  // namespace

// Turns the result into the form the callers of unload_form use: 0 for success, otherwise the
// error code to raise.
std::uint16_t Vm::finish_unload(std::uint16_t form, std::int16_t cancel) {
  auto r = forms_.finish_unload(form, cancel);
  return r ? 0 : r.error().code;
}

// Runs one built-in whose number and argument count are encoded in the instruction. RANDOMIZE
// without an argument, InputChars, the shell calls and the dialogs have their own paths; the
// others go through the handler table. A built-in that has to wait sets the pc back to index and
// returns Continue with its operands still on the stack, so the second run finds what the first
// one found.
Vm::Step Vm::call_builtin(const Instr& in, std::uint64_t index, Host& host) {
  using kqruntime::BuiltinId;
  const BuiltinId id{in.u16(0)};
  const std::size_t n = in.u8(1);
  // A reader that answers pending may have started an event procedure or a trap handler above
  // this frame: the instruction runs again in the frame that executed it, once that has returned.
  const std::size_t self = frames_.size() - 1;

  if (id == BuiltinId::Randomize && n == 0) {
    // While a read is already under way this is a rerun, and the prompt is on the screen already;
    // without the test each rerun would print it again.
    if (!top_cold().reading())
      ctx_.screen.write_text("Random Number Seed (-32768 to 32767)? ");
    LineRead r = read_keyboard_line(host, PendingLineInput::Mode::Line, 0);
    if (r.kind == LineRead::Kind::Failed) return raise(r.code);
    if (r.kind == LineRead::Kind::Pending) {
      frames_[self].pc = index;
      return Step::Continue;
    }
    ctx_.rnd.seed = kqruntime::randomize_seed(kqruntime::parse_number_text(r.text));
    return Step::Continue;
  }

  if (id == BuiltinId::InputChars && n == 1) {
    if (stack_.empty()) return raise(err::TypeMismatch);
    // The count is only looked at here, not popped, because a pending read runs the instruction
    // again and needs it once more. It is popped after the read has succeeded.
    const Value& top_value = stack_.back();
    std::int32_t count;
    if (top_value.is(Value::Kind::Int)) count = top_value.as_i2();
    else if (top_value.is(Value::Kind::Lng)) count = top_value.as_i4();
    else return raise(err::TypeMismatch);
    if (count < 0) return raise(err::IllegalFunctionCall);
    // In Count mode the read is given a number of characters rather than waiting for a line. A
    // count of 0 is passed on like any other; only negative ones are refused above.
    LineRead r = read_keyboard_line(host, PendingLineInput::Mode::Count, static_cast<std::uint64_t>(count));
    if (r.kind == LineRead::Kind::Failed) return raise(r.code);
    if (r.kind == LineRead::Kind::Pending) {
      frames_[self].pc = index;
      return Step::Continue;
    }
    Value ignored;
    if (!pop_value(ignored)) return Step::Error;
    stack_.push_back(kqruntime::text_value_from_owned(std::move(r.text)));
    return Step::Continue;
  }

  // Fewer operands than the instruction claims means the stack no longer matches the code, so it
  // is emptied and reported as an internal error rather than read below its start.
  if (stack_.size() < n) {
    stack_.clear();
    return raise(err::InternalError);
  }
  // The arguments first to last: the top n operands, read where they are (no handler reaches the
  // operand stack) and dropped after the call.
  const std::size_t first = stack_.size() - n;
  // The span points into stack_ itself. With five operands and n = 2, first is 3 and args covers
  // slots 3 and 4. Anything that grows or shrinks the stack ends its validity, so results are
  // pushed only after the arguments are dropped.
  const std::span<const Value> args(stack_.data() + first, n);

  if (id == BuiltinId::Shell || id == BuiltinId::ShellFunction) {
    std::string command;
    if (!args.empty()) {
      // The text is taken before the resize, which destroys the operand that args[0] refers to.
      // The operands are dropped before the error test so that a failed conversion leaves none
      // behind.
      auto text = value_as_text(args[0]);
      stack_.resize(first);
      if (!text) return raise(text.error().code);
      command = std::move(text).value();
    }
    stack_.resize(first);
    auto r = host.run_shell(command);
    if (!r) return raise(r.error().code);
    // Only the function form yields the host's result, as a Long; the statement form must leave
    // nothing on the stack.
    if (id == BuiltinId::ShellFunction) stack_.push_back(Value::i4(*r));
    return Step::Continue;
  }
  if (id == BuiltinId::MessageBox || id == BuiltinId::InputBox) {
    kqruntime::BuiltinResult result;
    // The dialog may take several runs of this instruction. Its arguments are dropped only in the
    // Error and Value cases, when it has finished.
    run_dialog(result, kqruntime::builtin_number(id), args, host);
    switch (result.kind()) {
      case kqruntime::BuiltinResult::Kind::NoValue:
        // The dialog waits: the arguments stay for the instruction's next run.
        frames_[self].pc = index;
        return Step::Continue;
      case kqruntime::BuiltinResult::Kind::Error: stack_.resize(first); return raise(result.code());
      case kqruntime::BuiltinResult::Kind::Value:
        stack_.resize(first);
        stack_.push_back(std::move(result.value()));
        return Step::Continue;
    }
  }
  // The number is used as an index into the handler table next, so it is checked first.
  KQ_CHECK(kqruntime::builtin_number(id) < kqruntime::kBuiltinCount, "Built-in-Nummer außerhalb der Tabelle");

  kqruntime::BuiltinResult result;
  // A PRINT # statement's items reach the file with one write: each item waits for the next one
  // of its statement while only values are computed in between, and the last one writes them all.
  const bool to_file = ctx_.print.channel == kqruntime::PrintChannel::File && prints(id);
  // The flag has to be set before the handler runs, since the handler is what either holds the
  // item or writes it. The code scanned is that of the frame that issued the call.
  if (to_file)
    ctx_.print.hold_file_output = next_print_follows(program_.procedures[frames_[self].procedure].code, index);
  kqruntime::builtin_entry(id).handler(result, ctx_, host, args);
  // An ISAM statement opens transactions, walks B-trees and may commit to the disk: it costs the
  // slice as much as a thousand instructions.
  if (id >= kqruntime::BuiltinId::IsamOpen && id <= kqruntime::BuiltinId::IsamBof) charge_work(1024);
  if (to_file) {
    // The flag is cleared straight after the handler so that it cannot affect output from a later
    // instruction. Held bytes are written when no further item follows, and also when this item
    // failed: the statement then ends here, and the items before it would otherwise stay in the
    // buffer.
    const bool held = ctx_.print.hold_file_output;
    ctx_.print.hold_file_output = false;
    if (!ctx_.print.file_held.empty() && (!held || result.kind() == kqruntime::BuiltinResult::Kind::Error)) {
      if (auto r = kqruntime::write_held_file_output(ctx_); !r) {
        stack_.resize(first);
        return raise(r.error().code);
      }
    }
  }
  // From here on args must not be used: its operands are gone, and only result carries the
  // outcome.
  stack_.resize(first);
  switch (result.kind()) {
    case kqruntime::BuiltinResult::Kind::NoValue: return Step::Continue;
    case kqruntime::BuiltinResult::Kind::Error: return raise(result.code());
    case kqruntime::BuiltinResult::Kind::Value:
      // A text whose size no built-in asked the budget about (a copy of a long argument, say)
      // that took the account past it is given up at once: the statement fails with error 7.
      if (result.value().is(Value::Kind::Str) && kqruntime::memory_over_budget()) {
        result.value() = Value();
        return raise(err::OutOfMemory);
      }
      stack_.push_back(std::move(result.value()));
      return Step::Continue;
  }
  return Step::Continue;
}

// Makes sure the object of a property access is loaded. When that starts a LOAD procedure, rerun
// is set and the caller must leave at once without touching the property. The second run returns
// at the first test because the object is loaded by then. An element access never sets rerun, so
// its popped index need not be restored.
Vm::Step Vm::load_rule(const kqui::ObjRef& ref, bool plain, std::uint64_t index, bool& rerun) {
  rerun = false;
  if (forms_.is_loaded(ref)) return Step::Continue;
  if (auto r = forms_.require_object(ref); !r) return raise(r.error().code);
  // A true answer means a new frame now lies on top, so the frame that executed this instruction
  // is the second from the top.
  if (plain && dispatch_form_event(DispatchMode::LoadOnly)) {
    // The LOAD procedure runs first; this instruction runs again when it has returned.
    frames_[frames_.size() - 2].pc = index;
    rerun = true;
  }
  return Step::Continue;
}

// Operands come off in reverse order of pushing: first a value or the arguments, then an item
// number, and last the element index that element_ref takes when the instruction names an element.
// Changing the order of the pops would swap them.
Vm::Step Vm::exec_object(const Instr& in, std::uint64_t index, Host& host) {
  using kqui::ObjRef;
  const auto element_ref = [&](std::uint16_t object, bool element_flag, ObjRef& out) {
    // Without the flag nothing is popped and the reference names the object itself; with it, the
    // index on the stack selects one element.
    if (!element_flag) {
      out = ObjRef::plain(object);
      return true;
    }
    std::int32_t e;
    if (!pop_long(e)) return false;
    out = ObjRef::element_of(object, e);
    return true;
  };
  switch (in.op) {
    case Op::TypeOf: {
      Value v;
      if (!pop_value(v)) return Step::Error;
      // A value that is not an object, or one whose number lies outside the program's table, gives
      // 0 rather than an error. A match gives -1, BASIC's true with all bits set.
      const bool of_kind = v.is(Value::Kind::Object) && v.as_object().object < program_.objects.size() &&
                           program_.objects[v.as_object().object].kind == in.u8(0);
      stack_.push_back(Value::i2(of_kind ? -1 : 0));
      return Step::Continue;
    }
    case Op::PushObject: {
      ObjRef ref;
      if (!element_ref(in.u16(0), in.flag(1), ref)) return Step::Error;
      if (auto r = forms_.require_object(ref); !r) return raise(r.error().code);
      // The reference is pushed before any LOAD procedure is started, so that it lies beneath that
      // procedure's own operands and is there when it returns.
      stack_.push_back(Value::object(in.flag(1) ? ref : ObjRef::plain(in.u16(0))));
      dispatch_form_event(DispatchMode::LoadOnly);
      return Step::Continue;
    }
    case Op::LoadObjectProperty: {
      ObjRef ref;
      if (!element_ref(in.u16(0), in.flag(2), ref)) return Step::Error;
      bool rerun;
      if (load_rule(ref, !in.flag(2), index, rerun) != Step::Continue) return Step::Error;
      if (rerun) return Step::Continue;
      // The top bit of the operand is not part of the property number and is masked off: 0x8005
      // and 0x0005 both select property 5.
      auto v = forms_.get_property(ref, in.u16(1) & 0x7FFF);
      if (!v) return raise(v.error().code);
      stack_.push_back(kqui::property_to_value(*v));
      return Step::Continue;
    }
    case Op::StoreObjectProperty: {
      Value value;
      if (!pop_value(value)) return Step::Error;
      ObjRef ref;
      if (!element_ref(in.u16(0), in.flag(2), ref)) return Step::Error;
      bool rerun;
      if (load_rule(ref, !in.flag(2), index, rerun) != Step::Continue) return Step::Error;
      // The LOAD procedure's frame is already on top, and its operands start at stack_base. If
      // that is 5, the value goes into slot 5 and the base moves to 6, so the value belongs to the
      // caller again and survives the procedure's return. Without the increment the new frame
      // would count it as its own.
      if (rerun) {
        // The value waits on the caller's stack for the instruction's second run.
        stack_.insert(top().stack_base, std::move(value));
        ++top().stack_base;
        return Step::Continue;
      }
      const std::uint16_t property = in.u16(1) & 0x7FFF;
      auto p = kqui::property_from_value(forms_, in.u16(0), property, value);
      if (!p) return raise(p.error().code);
      if (auto r = forms_.set_property(ref, property, std::move(p).value()); !r) return raise(r.error().code);
      forms_.rearm_timers(host);
      return Step::Continue;
    }
    case Op::LoadDynamicObjectProperty: case Op::StoreDynamicObjectProperty: {
      Value value;
      if (in.op == Op::StoreDynamicObjectProperty && !pop_value(value)) return Step::Error;
      Value object;
      if (!pop_value(object)) return Step::Error;
      if (!object.is(Value::Kind::Object)) return raise(err::TypeMismatch);
      const ObjRef ref = object.as_object();
      // The object number comes from a run-time value here, not from the instruction, so its range
      // is tested before it indexes the table.
      if (ref.object >= program_.objects.size()) return raise(420);
      // The object's kind is known only at run time, so the property is looked up by name in that
      // kind's list. A name the kind does not have raises 422.
      const auto entry = kqui::find_property(static_cast<kqui::ControlKind>(program_.objects[ref.object].kind),
                                             program_.constants[in.u16(0)].view());
      if (!entry) return raise(422);
      if (in.op == Op::LoadDynamicObjectProperty) {
        auto v = forms_.get_property(ref, entry->index);
        if (!v) return raise(v.error().code);
        stack_.push_back(kqui::property_to_value(*v));
        return Step::Continue;
      }
      auto p = kqui::property_from_value(forms_, ref.object, entry->index, value);
      if (!p) return raise(p.error().code);
      if (auto r = forms_.set_property(ref, entry->index, std::move(p).value()); !r) return raise(r.error().code);
      forms_.rearm_timers(host);
      return Step::Continue;
    }
    case Op::LoadObjectIndexedProperty: case Op::StoreObjectIndexedProperty: {
      std::int32_t value = 0;
      if (in.op == Op::StoreObjectIndexedProperty && !pop_long(value)) return Step::Error;
      std::int32_t item;
      if (!pop_long(item)) return Step::Error;
      ObjRef ref;
      // In this instruction the element flag is the top bit of the property operand: 0x8003 means
      // property 3 of an element whose index is on the stack.
      if (!element_ref(in.u16(0), (in.u16(1) & 0x8000) != 0, ref)) return Step::Error;
      const std::uint16_t property = in.u16(1) & 0x7FFF;
      if (in.op == Op::LoadObjectIndexedProperty) {
        auto v = forms_.get_indexed_property(ref, property, item);
        if (!v) return raise(v.error().code);
        stack_.push_back(kqui::property_to_value(*v));
      } else if (auto r = forms_.set_indexed_property(ref, property, item, value); !r) {
        return raise(r.error().code);
      }
      return Step::Continue;
    }
    case Op::ObjectLoad: {
      ObjRef ref;
      if (!element_ref(in.u16(0), in.flag(2), ref)) return Step::Error;
      const bool unload = in.flag(1);
      // Elements are loaded and unloaded directly, while a whole form goes through unload_form or
      // the LOAD event, so that its event procedures run.
      if (in.flag(2)) {
        auto r = unload ? forms_.unload_element(ref.object, ref.element) : forms_.load_element(ref.object, ref.element);
        if (!r) return raise(r.error().code);
      } else if (unload) {
        if (auto e = unload_form(ref.object); e != 0) return raise(e);
      } else {
        if (!forms_.ensure_loaded(ref.object)) return raise(420);
        dispatch_form_event(DispatchMode::LoadOnly);
      }
      forms_.rearm_timers(host);
      return Step::Continue;
    }
    case Op::ObjectMethod: return object_method(in, index, host);
    case Op::ObjectMethodFn: {
      const std::uint16_t object = in.u16(0);
      // The low seven bits are the number of arguments and the top bit says an element index lies
      // beneath them: 0x82 means two arguments and an index.
      const std::uint8_t count = in.u8(2);
      const auto kind = static_cast<kqui::ControlKind>(program_.objects[object].kind);
      const std::string_view name = *kqui::method_name(kind, in.u16(1));
      std::vector<kqui::PropertyValue> args((count & 0x7F));
      // The last argument is on top of the stack, so the list is filled from the back to keep the
      // written order.
      for (std::size_t i = args.size(); i-- > 0;) {
        Value v;
        if (!pop_value(v)) return Step::Error;
        auto p = kqui::property_from_value_plain(v);
        if (!p) return raise(p.error().code);
        args[i] = std::move(p).value();
      }
      ObjRef ref;
      if (!element_ref(object, (count & 0x80) != 0, ref)) return Step::Error;
      auto r = forms_.call_method(ref, name, std::move(args));
      if (!r) return raise(r.error().code);
      // A method used as a function must produce a value; one that succeeds without any raises
      // 421, because the expression around it expects an operand.
      if (!r->has_value()) return raise(421);
      stack_.push_back(kqui::property_to_value(**r));
      return Step::Continue;
    }
    default: break;
  }
  // Reached only when the interpreter's dispatch sends another kind of instruction here, which no
  // BASIC program can handle, so the run stops instead of raising an error.
  kqbase::fatal("exec_object: keine Objektanweisung");
}

// Runs a method used as a statement. SHOW, HIDE, LOAD, UNLOAD and PRINTFORM of a form are handled
// here, as are SHOW and HIDE of the screen object; the rest goes to forms_.call_method and any
// result is dropped.
Vm::Step Vm::object_method(const Instr& in, std::uint64_t index, Host& host) {
  using kqui::ObjRef;
  const std::uint16_t object = in.u16(0);
  const std::uint8_t count = in.u8(2);
  const auto kind = static_cast<kqui::ControlKind>(program_.objects[object].kind);
  const std::string_view name = *kqui::method_name(kind, in.u16(1));

  bool reran = false;
  // The mark left on this frame by the first run is used up here. It tells the second run that
  // LOAD has already been run, so that SHOW goes on even where the form is no longer loaded and
  // LOAD does not start again.
  if (top_cold().show_rerun && top_cold().show_rerun_form == object) {
    top_cold().show_rerun = false;
    reran = true;
  } else if (kind == kqui::ControlKind::Form && name == "SHOW" && !forms_.is_loaded(ObjRef::plain(object))) {
    if (!forms_.ensure_loaded(object)) return raise(420);
    if (dispatch_form_event(DispatchMode::LoadOnly)) {
      // Nothing has been popped yet, so the arguments wait on the stack for the second run. The
      // mark is set on the frame beneath the new one, the frame that executed SHOW.
      CallFrame& below = frames_[frames_.size() - 2];
      cold(below).show_rerun = true;
      cold(below).show_rerun_form = object;
      below.needs_pop = true;
      below.pc = index;
      return Step::Continue;
    }
  }
  std::vector<Value> args(count & 0x7F);
  for (std::size_t i = args.size(); i-- > 0;)
    if (!pop_value(args[i])) return Step::Error;
  ObjRef ref = ObjRef::plain(object);
  if ((count & 0x80) != 0) {
    std::int32_t e;
    if (!pop_long(e)) return Step::Error;
    ref = ObjRef::element_of(object, e);
  }
  // The LOAD procedure may have unloaded its own form. SHOW then does nothing, and this test
  // stands after the pops so that the arguments do not stay on the stack.
  if (reran && !forms_.is_loaded(ObjRef::plain(object))) return Step::Continue;

  const auto plain_method = [&]() -> Step {
    auto converted = kqui::method_args_to_property_values(args);
    if (!converted) return raise(converted.error().code);
    if (auto r = forms_.call_method(ref, name, std::move(converted).value()); !r) return raise(r.error().code);
    return Step::Continue;
  };
  Step step = Step::Continue;
  if (kind == kqui::ControlKind::ScreenObject && (name == "SHOW" || name == "HIDE")) {
    forms_.showing = name == "SHOW";
    forms_.changed = true;
  } else if (kind != kqui::ControlKind::Form) {
    step = plain_method();
  } else if (name == "SHOW") {
    // Without an argument the form is shown non-modally. Only 0 and 1 are accepted, as Integer or
    // Long; 2 raises an illegal function call.
    bool modal = false;
    if (!args.empty()) {
      const Value& a = args[0];
      if (!a.is(Value::Kind::Int) && !a.is(Value::Kind::Lng)) return raise(err::TypeMismatch);
      const std::int32_t v = a.is(Value::Kind::Int) ? a.as_i2() : a.as_i4();
      if (v != 0 && v != 1) return raise(err::IllegalFunctionCall);
      modal = v == 1;
    }
    auto r = forms_.show_form(object, modal);
    if (!r) return raise(r.error().code);
    // A true answer from show_form makes this frame wait on the form. The frame is marked and the
    // method returns normally; no loop runs here.
    if (*r) {
      top().modal_wait = true;
      top_cold().modal_form = object;
      top().needs_pop = true;
    }
  } else if (name == "HIDE") {
    if (auto r = forms_.hide_form(object); !r) return raise(r.error().code);
  } else if (name == "LOAD") {
    if (!forms_.ensure_loaded(object)) return raise(420);
  } else if (name == "UNLOAD") {
    if (auto e = unload_form(object); e != 0) return raise(e);
  } else if (name == "PRINTFORM") {
    // The forms are drawn to the screen cells first, because the text added to the printer buffer
    // is taken from those cells.
    forms_.render(ctx_);
    ctx_.print.printer_buffer += ctx_.screen.render_text();
  } else {
    step = plain_method();
  }
  if (step != Step::Continue) return step;
  forms_.rearm_timers(host);
  // Starts a LOAD procedure that the method has made due, as after the LOAD method above, which
  // only loads the form.
  dispatch_form_event(DispatchMode::LoadOnly);
  return Step::Continue;
}

// Returns 0 both when the form has been unloaded and when its UNLOAD procedure has merely been
// started, so a caller must not take 0 to mean that the form is gone.
std::uint16_t Vm::unload_form(std::uint16_t form) {
  // Inside its own UNLOAD procedure an UNLOAD of the form does nothing.
  for (const CallFrame& f : frames_)
    if (cold(f).event_kind == EventMark::Unload && cold(f).event_object == form) return 0;
  // The UNLOAD procedure starts at once; the unload completes when it returns (RetProc). Its frame
  // past the depth or memory bound is error 7, as for a CALL.
  kqui::FormEvent unload{"UNLOAD", {std::int32_t{0}}, kqui::ObjRef::plain(form)};
  // The room for the frame is tested beforehand because a false answer from start_event_procedure
  // leads straight to finish_unload, which would unload the form without its procedure having run.
  if (const kqui::EventBinding* b = binding_of(unload); b && !frame_fits(b->procedure)) return err::OutOfMemory;
  if (start_event_procedure(std::move(unload), EventMark::Unload, form)) return 0;
  return finish_unload(form, 0);
}

// The sleep lives in the frame's wait state, and the instruction is run again until it is over.
// The first run pops the length and records what to wait for; later runs find the state set and
// must not pop again.
Vm::Step Vm::exec_sleep(const Instr& in, std::uint64_t index, Host& host) {
  if (waits_of(frames_.size() - 1).sleep.kind == SleepState::Kind::None) {
    double seconds = 0;
    if (in.flag(0) && !pop_dbl(seconds)) return Step::Error;
    // SLEEP without an argument, with 0 or with a negative number waits for a key. A length of 1.5
    // becomes a span of 1500 milliseconds.
    if (seconds > 0) {
      const double ms = seconds * 1000.0;
      // The limit is 2 to the power 64. Converting a double that large to a 64-bit integer is
      // undefined in C++, so the span is capped at the largest value instead.
      const std::uint64_t span = ms >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(ms);
      const std::uint64_t now = host.elapsed_ms();
      waits_of(frames_.size() - 1).sleep = {SleepState::Kind::UntilDeadline, kqruntime::saturating_deadline(now, span)};
    } else {
      waits_of(frames_.size() - 1).sleep = {SleepState::Kind::UntilKey, 0};
    }
  }
  present_and_poll(host);
  // The depth is noted before events are pumped, since an event procedure may push a frame. The
  // sleep to cancel is that of the frame which executed SLEEP, not of whatever is on top
  // afterwards.
  const std::size_t depth = frames_.size();
  if (pump_events(host, PumpMode::Wait)) {
    frames_.cold(depth - 1).cancel_sleep();
    return Step::Continue;
  }
  SleepState& sleep = waits_of(frames_.size() - 1).sleep;
  // Closed input ends either kind of sleep. Otherwise a key sleep takes one key event out of the
  // queue, so a later read does not see it, and a timed sleep compares the clock with its
  // deadline.
  bool done = ctx_.input_closed;
  if (!done && sleep.kind == SleepState::Kind::UntilKey) done = kqruntime::pop_key_event(ctx_).has_value();
  if (!done && sleep.kind == SleepState::Kind::UntilDeadline) done = host.elapsed_ms() >= sleep.deadline;
  if (done) {
    top_cold().cancel_sleep();
    return Step::Continue;
  }
  // Not over yet: the instruction is set to run again, and wait_ tells what to wait for, so that
  // the program does not spin in the meantime.
  top().pc = static_cast<std::uint32_t>(index);
  wait_ = sleep.kind == SleepState::Kind::UntilKey ? WaitRequest{WaitRequest::Kind::Input, 0}
                                                  : WaitRequest{WaitRequest::Kind::Until, sleep.deadline};
  return Step::Continue;
}

Vm::Step Vm::exec_io(const Instr& in, std::uint64_t index, Host& host) {
  switch (in.op) {
    // The operand is an index into the program's data items, and the next READ starts there.
    case Op::Restore: data_pointer_ = in.u32(0); return Step::Continue;
    case Op::ReadData: return read_data(in);
    case Op::Input: return exec_input(in, index, host);
    case Op::InputFile: return exec_input_file(in);
    case Op::GetPut: return exec_get_put(in);
    case Op::Field: return exec_field(in);
    case Op::LsetRset: return exec_lset_rset(in);
    default: break;
  }
  kqbase::fatal("exec_io: keine E/A-Anweisung");
}

Vm::Step Vm::read_data(const Instr& in) {
  if (data_pointer_ >= program_.data_items.size()) return raise(err::OutOfData);
  // The pointer moves on before the item is converted, so an item that fails as a number has
  // already been passed. An operand of 0 takes the text as it stands; any other value reads it as
  // a Double.
  const std::string& text = program_.data_items[data_pointer_++].text;
  if (in.u8(0) == 0) {
    stack_.push_back(Value::str(text));
    return Step::Continue;
  }
  auto number = read_data_item(text);
  if (!number) return raise(number.error().code);
  stack_.push_back(Value::r8(*number));
  return Step::Continue;
}

}  // namespace kqvm
