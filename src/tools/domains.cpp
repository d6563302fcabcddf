/*
 * Exposes the domain tools to Python as five classes, each declared by a ClassDecl table that
 * binds free wrapper functions as constructors, methods or static methods and forwards them to the
 * tools object held in the Python struct. DomainMatcher's match and compile both go through
 * get_or_compile on the one matcher, so a pattern text compiled once can be reused by either call.
 * compile hands back a separate CompiledDomainPattern instance, which match_compiled and its own
 * match use without consulting that matcher. DomainMatcherDict is built from a Python dict:
 * Converter<PatternMap> walks it and adds entries in the dict's order, then dict_new moves the
 * result into the new object.
 */
#include "tools/domains.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::py {

// pattern_map of DomainMatcherDict: a dict of str keys to signed 64-bit
// values, read entry by entry into a DomainMatcherDict in the dict's order.
struct PatternMap {
  // Filled by Converter<PatternMap>::convert and then moved out whole by dict_new.
  tools::DomainMatcherDict dict;
};

}  // namespace qx::py

namespace qx::bind {

// Lets dict_new declare a PatternMap parameter and receive it straight from a Python dict
// argument.
template <>
struct Converter<py::PatternMap> {
  static constexpr std::string_view kTypeName = "dict";
  static constexpr bool kOptional = false;
  // PyDict_Check also accepts dict subclasses, so those are read the same way.
  static bool accepts(PyObject* obj) noexcept { return PyDict_Check(obj); }
  static bool convert(PyObject* obj, py::PatternMap& out) {
    // convert repeats the check so it can also be called on its own; a non-dict sets the
    // type-mismatch error and returns false.
    if (!PyDict_Check(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    DictReader reader(obj);
    Ref key;
    Ref value;
    while (reader.next(key, value)) {
      // Both stay referenced while converted: a value's __index__ may change the dict.
      std::string_view pattern;
      // Zeroed so it holds a defined value before the converter writes to it.
      std::int64_t number = 0;
      // A key or value that fails conversion stops the walk at once, with the converter's error
      // left set; entries added before it remain in out.dict.
      if (!Converter<std::string_view>::convert(key.get(), pattern)) return false;
      if (!Converter<std::int64_t>::convert(value.get(), number)) return false;
      // Entries go in the order the reader yields them. For example, {"*.qx": 1, "a.qx": 2} calls
      // add("*.qx", 1) and then add("a.qx", 2).
      out.dict.add(pattern, number);
    }
    // An empty dict reaches this line with nothing added and yields an empty DomainMatcherDict.
    return true;
  }
};

}  // namespace qx::bind

namespace qx::py {
namespace {

using bind::Ref;

// ---- QXDomain ------------------------------------------------------------------------

bool qxdomain_is_sys(std::string_view domain) { return tools::is_sys_domain(domain); }
// Plain forwarders to the tools zone tests; QXDomain keeps no state, so both are bound as static
// methods.
bool qxdomain_is_core(std::string_view domain) { return tools::is_core_domain(domain); }

constexpr char kQXDomainDoc[] =
    "Проверки доменных имён протокола: системные зоны (.qx, .sys) и зоны ядра (core, vz, vzis, abs). "
    "Только статические методы; экземпляры не создаются.";
// The "name(args)\n--\n\n" prefix is CPython's text-signature form: the part before "--" becomes
// the function's signature and the rest its docstring.
constexpr char kIsSysDoc[] =
    "isSys(domain)\n--\n\n"
    "True, если имя оканчивается точкой и словом qx или sys (\"a.qx\", \".sys\"); сами слова без точки "
    "не считаются. Сравнение побайтовое, с учётом регистра.";
constexpr char kIsCoreDoc[] =
    "isCore(domain)\n--\n\n"
    "True для слов core, vz, vzis, abs и имён, оканчивающихся точкой и одним из них (\"x.abs\"). "
    "Сравнение побайтовое, с учётом регистра: \"score\" и \"CORE\" не являются именами ядра.";

// ---- CompiledDomainPattern -----------------------------------------------------------

bool compiled_match(const PyCompiledDomainPattern& self, std::string_view s) { return self.pattern.matches(s); }

constexpr char kCompiledDoc[] =
    "Скомпилированный шаблон доменного имени: * — одна или больше букв метки (без '.', '@' и '~'), "
    "** — любые символы, в том числе точки и пустая строка. Шаблон на '@' подходит только к именам на "
    "'@', любой другой, кроме \"**\", — только к именам без него; имена длиннее 8192 байт не подходят "
    "ни к какому шаблону. Создаётся методом DomainMatcher.compile; неизменяем.";
constexpr char kCompiledMatchDoc[] =
    "match($self, s)\n--\n\nTrue, если шаблон целиком совпадает со строкой s (с учётом регистра).";

// ---- DomainMatcher -------------------------------------------------------------------

PyDomainMatcher matcher_new() { return PyDomainMatcher{}; }

// On a cache miss get_or_compile compiles the text and stores it, so this call can change the
// matcher's state. The pattern it returns is used immediately and not kept here.
bool matcher_match(PyDomainMatcher& self, std::string_view pattern, std::string_view domain) {
  return self.matcher.get_or_compile(pattern).matches(domain);
}

Ref matcher_compile(PyDomainMatcher& self, std::string_view pattern) {
  // The new instance holds its own CompiledDomainPattern value built from what the matcher
  // returned, so it can be matched later without this matcher.
  return bind::new_instance(PyCompiledDomainPattern{self.matcher.get_or_compile(pattern)});
}

// self is unused: only the compiled instance's pattern is matched, and the cache is never touched.
bool matcher_match_compiled(const PyDomainMatcher&, bind::Obj<PyCompiledDomainPattern> compiled, std::string_view s) {
  return compiled.value().pattern.matches(s);
}

constexpr char kMatcherDoc[] =
    "DomainMatcher()\n--\n\n"
    "Сопоставление доменных имён с шаблонами, заданными текстом: каждый текст компилируется один раз "
    "и хранится в кэше (не больше 4096 шаблонов и около 16 МиБ; переполненный кэш очищается). "
    "match и compile занимают объект монопольно: параллельный вызов из другого потока получает "
    "RuntimeError вместо ожидания.";
constexpr char kMatcherMatchDoc[] =
    "match($self, pattern, domain)\n--\n\n"
    "True, если шаблон pattern целиком совпадает с именем domain; шаблон берётся из кэша или "
    "компилируется и кэшируется.";
constexpr char kMatcherCompileDoc[] =
    "compile($self, pattern)\n--\n\nНовый CompiledDomainPattern для текста pattern (текст остаётся в кэше).";
constexpr char kMatcherMatchCompiledDoc[] =
    "match_compiled($self, compiled, s)\n--\n\n"
    "True, если скомпилированный шаблон compiled целиком совпадает со строкой s; кэш не используется.";

// ---- DomainMatcherList ---------------------------------------------------------------

PyDomainMatcherList list_new(std::vector<std::string> patterns) {
  // The Python list has already been converted to strings; the DomainMatcherList is built from
  // them once, here, and every later match_any reuses it.
  return PyDomainMatcherList{tools::DomainMatcherList(patterns)};
}

bool list_match_any(const PyDomainMatcherList& self, std::string_view domain) { return self.list.match_any(domain); }

constexpr char kListDoc[] =
    "DomainMatcherList(patterns)\n--\n\n"
    "Набор шаблонов доменных имён. Тексты без '*' хранятся как точные имена (один поиск в хеш-таблице, "
    "без ограничения длины), остальные компилируются один раз и проверяются по порядку.";
constexpr char kListMatchAnyDoc[] =
    "match_any($self, domain)\n--\n\nTrue, если имя равно одному из точных имён или совпадает с одним из шаблонов.";

// ---- DomainMatcherDict ---------------------------------------------------------------

PyDomainMatcherDict dict_new(PatternMap pattern_map) { return PyDomainMatcherDict{std::move(pattern_map.dict)}; }

// An empty optional is the no-match case; otherwise it carries the value stored for the exact name
// or for the first matching pattern.
std::optional<std::int64_t> dict_match(const PyDomainMatcherDict& self, std::string_view domain) {
  return self.dict.match(domain);
}

constexpr char kDictDoc[] =
    "DomainMatcherDict(pattern_map)\n--\n\n"
    "Шаблоны доменных имён со значениями: словарь str -> int (значения — знаковые 64-битные целые). "
    "Точное имя (текст без '*') имеет приоритет; затем шаблоны проверяются в порядке словаря.";
constexpr char kDictMatchDoc[] =
    "match($self, domain)\n--\n\n"
    "Значение точного имени domain, иначе значение первого совпавшего шаблона, иначе None.";

}  // namespace

// Each decl returns a reference to a function-local static constexpr table, so every call yields
// the same ClassDecl object. QXDomain's table has no constructor entry, only its two static
// methods.
const bind::ClassDecl& PyQXDomain::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::static_method<PyQXDomain, &qxdomain_is_sys, kIsSysDoc>,
      bind::static_method<PyQXDomain, &qxdomain_is_core, kIsCoreDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kQXDomainDoc, kMembers};
  return kDecl;
}

const bind::ClassDecl& PyCompiledDomainPattern::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::method<&compiled_match, kCompiledMatchDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kCompiledDoc, kMembers};
  return kDecl;
}

// kMatcherDoc serves as both the constructor's doc and the class doc; the list and dict classes
// below reuse their constructor docs the same way.
const bind::ClassDecl& PyDomainMatcher::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyDomainMatcher, &matcher_new, kMatcherDoc>,
      bind::method<&matcher_match, kMatcherMatchDoc, bind::Order::kBorrowFirst>,
      bind::method<&matcher_compile, kMatcherCompileDoc, bind::Order::kBorrowFirst>,
      bind::method<&matcher_match_compiled, kMatcherMatchCompiledDoc, bind::Order::kBorrowFirst>,
  };
  static constexpr bind::ClassDecl kDecl{kMatcherDoc, kMembers};
  return kDecl;
}

const bind::ClassDecl& PyDomainMatcherList::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyDomainMatcherList, &list_new, kListDoc>,
      bind::method<&list_match_any, kListMatchAnyDoc, bind::Order::kBorrowFirst>,
  };
  static constexpr bind::ClassDecl kDecl{kListDoc, kMembers};
  return kDecl;
}

const bind::ClassDecl& PyDomainMatcherDict::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyDomainMatcherDict, &dict_new, kDictDoc>,
      bind::method<&dict_match, kDictMatchDoc, bind::Order::kBorrowFirst>,
  };
  static constexpr bind::ClassDecl kDecl{kDictDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
