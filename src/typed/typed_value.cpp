// TypedValue: an opaque, immutable holder of one typed Value that Python code
// places inside payloads; the value bridge copies the Value out unchanged.
#include "typed/typed_value.hpp"

#include <qx/typed/typed.hpp>

#include "typed/typed_functions.hpp"

namespace qx::py {
namespace {

const char* held_name(const Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::U256: return "u256";
    case ValueKind::BigInt: return "bigint";
    case ValueKind::Ext:
      switch (value.as_ext().type) {
        case kNumArrayType: return "num_array";
        case kVarArraySeqType: return "var_array/seq";
        case kVarArrayDirType: return "var_array/dir";
        case kTypedMapType: return "typed_map";
        default: break;
      }
      break;
    default: break;
  }
  return "typed";
}

bind::Ref typed_value_repr(const PyTypedValue& self) {
  return bind::Ref::steal(PyUnicode_FromFormat("<TypedValue %s>", held_name(self.held)));
}

constexpr char kTypedValueDoc[] =
    "Готовое типизированное значение (u256, num_array, var_array, typed_map) для вложения в полезную "
    "нагрузку или cookie. Создаётся только функциями u256, num_array, var_array и typed_map; неизменяемо.";

}  // namespace

const bind::ClassDecl& PyTypedValue::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::slot<Py_tp_repr, &typed_value_repr>,
  };
  static constexpr bind::ClassDecl kDecl{kTypedValueDoc, kMembers};
  return kDecl;
}

bind::Ref make_typed_value(Value value) { return bind::new_instance(PyTypedValue{std::move(value)}); }

const Value* typed_value_of(PyObject* obj) noexcept {
  // The class cannot be subclassed: the exact test is the whole test.
  const auto typed = bind::exact_instance<PyTypedValue>(obj);
  return typed ? &typed.value().held : nullptr;
}

}  // namespace qx::py
