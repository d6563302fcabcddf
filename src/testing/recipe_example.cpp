// The recipe's worked example (bind/bind.hpp): keep the two in step.
#include "testing/recipe_example.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::py {
namespace {

using bind::Ref;

// When width is absent or None it defaults to the text's byte count, so Label("abc") gets width 3.
PyLabel label_new(std::string_view text, bind::OrNone<std::uint64_t> width) {
  return PyLabel{std::string(text), width.value_or(text.size())};
}
// The parts are concatenated in order and width is set to the joined length, so join(["ab", "c"])
// gives text "abc" with width 3.
Ref label_join(std::vector<std::string> parts) {
  std::string text;
  for (const std::string& part : parts) text += part;
  return bind::new_instance(PyLabel{text, text.size()});
}
std::string_view label_text(const PyLabel& self) { return self.text; }
std::uint64_t label_width(const PyLabel& self) { return self.width; }
void label_set_width(PyLabel& self, std::uint64_t width) { self.width = width; }
// times defaults to 2. With text "ab" and times 3 the result is "ababab", and times 0 gives an
// empty string.
std::string label_repeat(const PyLabel& self, std::optional<std::uint8_t> times) {
  std::string out;
  for (std::uint8_t i = 0; i < times.value_or(2); ++i) out += self.text;
  return out;
}
std::size_t label_len(const PyLabel& self) { return self.text.size(); }
bool label_contains(const PyLabel& self, std::string_view part) { return self.text.find(part) != std::string::npos; }
Ref label_repr(const PyLabel& self) {
  return Ref::steal(PyUnicode_FromFormat("Label(%s)", self.text.c_str()));
}
// Non-Label operands get NotImplemented so Python can try the other side. Otherwise only the texts
// are compared and width is ignored: kEq answers equality and the other declared operator, kNe,
// answers its negation.
Ref label_compare(const PyLabel& self, PyObject* other, bind::CompareOp op) {
  const auto that = bind::instance<PyLabel>(other);
  if (!that) return Ref::borrow(Py_NotImplemented);
  bind::Shared<PyLabel> other_label;
  other_label.take_or_panic(that.get());
  const bool equal = self.text == other_label->text;
  return Ref::borrow((op == bind::CompareOp::kEq) == equal ? Py_True : Py_False);
}

// loud defaults to true, so each text gains one "!", e.g. ["a", "b"] gives ["a!", "b!"]. A failed
// conversion or append drops the partial list.
Ref shout_all(std::vector<std::string> texts, std::optional<bool> loud) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return {};
  for (std::string& text : texts) {
    if (loud.value_or(true)) text += "!";
    Ref item = bind::to_py(text);
    if (!item || PyList_Append(out.get(), item.get()) < 0) return {};
  }
  return out;
}

constexpr char kLabelDoc[] = "Label(text, width=None)\n--\n\nПодпись с шириной.";
constexpr char kJoinDoc[] = "join(parts)\n--\n\nСклеивает части в одну подпись.";
constexpr char kRepeatDoc[] = "repeat($self, times=2)\n--\n\n";
constexpr char kWidthDoc[] = "Ширина подписи.";
constexpr char kShoutAllDoc[] = "shout_all(texts, loud=True)\n--\n\nДобавляет к каждому тексту восклицательный знак.";

}  // namespace

// str() reuses the text getter, so str(label) is the plain text while repr wraps it as Label(...).
// Only == and != are declared for comparison.
const bind::ClassDecl& PyLabel::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyLabel, &label_new, kLabelDoc>,
      bind::static_method<PyLabel, &label_join, kJoinDoc>,
      bind::method<&label_repeat, kRepeatDoc>,
      bind::getter<&label_text, "text">,
      bind::property<&label_width, &label_set_width, "width", "v", kWidthDoc>,
      bind::slot<Py_mp_length, &label_len>,
      bind::slot<Py_sq_contains, &label_contains, "part">,
      bind::slot<Py_tp_repr, &label_repr>,
      bind::slot<Py_tp_str, &label_text>,
      bind::richcompare<&label_compare, bind::kCompareEq | bind::kCompareNe>,
  };
  static constexpr bind::ClassDecl kDecl{kLabelDoc, kMembers};
  return kDecl;
}

PyMethodDef* shout_all_def() noexcept { return bind::function<&shout_all, kShoutAllDoc>(); }

}  // namespace qx::py
