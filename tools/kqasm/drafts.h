// The assembler's source as read by its first pass: every table entry with its references still
// by name. The second pass resolves them into an `Image`. Internal to the assembler.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/kqasm/image_writer.h"
#include "tools/kqasm/lexer.h"

namespace kqasm::detail {

// A table entry named by identifier or by index.
struct Ref {
  std::string name;
  int64_t index = -1;  // >= 0: given as a number, already range-checked
  int line = 0;
};

// One operand as written: a single token, or an identifier followed by a parenthesised list.
struct Group {
  Token head;
  bool call = false;
  std::vector<Token> args;
};

struct TypeExpr {
  TypeInit type;
  std::optional<Ref> udt;  // record type to resolve into `type.extra`
};

struct SigExpr {
  SignatureType type;
  std::optional<Ref> udt;
};

struct RecordTypeDraft {
  std::string name;
  std::vector<TypeExpr> fields;
};

struct GlobalDraft {
  TypeExpr type;
  std::string name;
};

struct ParamDraft {
  Parameter param;
  std::optional<Ref> udt;
};

struct LocalDraft {
  TypeExpr type;
  std::string name;
};

// An instruction (op set) or raw bytes counted as one instruction.
struct Item {
  int line = 0;
  const OpInfo* op = nullptr;
  std::vector<Group> operands;
  Bytes raw;
};

struct ProcDraft {
  int line = 0;
  std::string name;
  std::optional<uint8_t> kind;
  std::optional<Ref> module;
  std::vector<ParamDraft> params;
  std::optional<SigExpr> result;
  std::optional<uint16_t> declared_param_count;
  std::vector<LocalDraft> locals;
  std::optional<uint32_t> instruction_count;
  std::optional<uint32_t> code_length;
  std::vector<Item> items;
  std::map<std::string, uint32_t> labels;  // label -> instruction index
};

struct SourceDraft {
  std::string name;
  Ref module;
};

struct JumpTableDraft {
  std::string name;
  Ref procedure;
  std::vector<Ref> entries;  // labels of that procedure, or instruction indexes
};

struct ObjectDraft {
  std::string name;
  uint8_t kind = 0;
  std::optional<std::string> form_name;  // default: the parent's name
  uint8_t is_array = 0;
  std::optional<Ref> parent;
};

struct EventDraft {
  Ref object;
  std::string event;
  Ref procedure;
};

struct PropertyDraft {
  uint16_t index = 0;
  std::string name;  // when given by name: resolved by the object's kind
  int line = 0;
  InitialValue value;
  std::optional<Ref> object;  // for an object reference value
};

struct PropertySetDraft {
  Ref object;
  uint32_t element = 0;
  std::vector<PropertyDraft> properties;
};

struct Drafts {
  std::vector<Module> modules;
  std::vector<SourceDraft> sources;
  std::vector<std::string> constant_names;  // parallel to the writer's constants; "" unnamed
  std::vector<RecordTypeDraft> record_types;
  std::vector<GlobalDraft> globals;
  std::vector<ProcDraft> procedures;
  std::map<std::string, uint32_t> data_labels;
  std::vector<JumpTableDraft> jump_tables;
  std::vector<ObjectDraft> objects;
  std::vector<EventDraft> events;
  std::optional<Ref> start_form;  // absent: none
  std::vector<PropertySetDraft> property_sets;
};

// First pass: reads the lines into drafts, and into `w` everything that needs no name
// (constants, DATA items, MODN and the writer's hooks).
Drafts read_source(const std::vector<Line>& lines, ImageWriter& w);
// Second pass: resolves the drafts into `w.image`.
void build_image(const Drafts& d, ImageWriter& w);

// Operand groups and type syntax, shared by both passes.
Group read_group(Cursor& c, std::string_view what);
Ref ref_of(const Token& t, int line, int64_t max, std::string_view what);
TypeExpr type_expr(const Group& g, int line);
SigExpr sig_expr(const Group& g, int line);

}  // namespace kqasm::detail
