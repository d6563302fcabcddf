// The module _qxobjects: multi-phase initialisation, no per-module state, and
// the one table that fixes the order in which its attributes are added.
#include <Python.h>

#if defined(QX_DEBUG_INTERPRETER) && !defined(Py_REF_DEBUG)
#error "building for a debug interpreter with a release pyconfig.h: reference counts would go unchecked"
#endif

#include <cstdint>
#include <iterator>

#include "bind/module_util.hpp"
#include "container/containers.hpp"
#include "cookies/cookies.hpp"
#include "cookies/identity_views.hpp"
#include "crypto/m1_user_friendly.hpp"
#include "frames/command_object.hpp"
#include "frames/frame_objects.hpp"
#include "objects/file_object.hpp"
#include "payload/payload_iter.hpp"
#include "tables/core_tables.hpp"
#include "tools/domains.hpp"
#include "tools/vzis.hpp"
#include "typed/typed_functions.hpp"
#include "url/url.hpp"
#include "values/msgpack_functions.hpp"

namespace {

namespace bind = qx::bind;
namespace py = qx::py;
using bind::AttributeKind;
using bind::Registration;

// The DMP container's type code on the wire.
constexpr std::uint16_t kDmpContainerType = 5;

// Every attribute, in the order the module adds it and lists it in __all__.
// A row whose step is null is not built yet and is skipped; an attribute
// joins by filling in its step: bind::class_step<py::PyCookies>,
// bind::function_step<&py::msgpack_decode_def>, bind::exception_step<...>.
constexpr Registration kRegistrationOrder[] = {
    {"QXDomain", AttributeKind::kClass, bind::class_step<py::PyQXDomain>},
    {"CompiledDomainPattern", AttributeKind::kClass, bind::class_step<py::PyCompiledDomainPattern>},
    {"DomainMatcher", AttributeKind::kClass, bind::class_step<py::PyDomainMatcher>},
    {"DomainMatcherList", AttributeKind::kClass, bind::class_step<py::PyDomainMatcherList>},
    {"DomainMatcherDict", AttributeKind::kClass, bind::class_step<py::PyDomainMatcherDict>},
    {"VZISObject", AttributeKind::kClass, bind::class_step<py::PyVZISObject>},
    {"Url", AttributeKind::kClass, bind::class_step<py::PyUrl>},
    {"UrlParams", AttributeKind::kClass, bind::class_step<py::PyUrlParams>},
    {"CommandObject", AttributeKind::kClass, bind::class_step<py::PyCommandObject>},
    {"Cookies", AttributeKind::kClass, bind::class_step<py::PyCookies>},
    {"DictView", AttributeKind::kClass, bind::class_step<py::PyDictView>},
    {"_PayloadAwaitable", AttributeKind::kClass, bind::class_step<py::PyPayloadAwaitable>},
    {"ContainerInfo", AttributeKind::kClass, bind::class_step<py::PyContainerInfo>},
    {"_ChunkAsyncIter", AttributeKind::kClass, bind::class_step<py::PyChunkAsyncIter>},
    {"PayloadIter", AttributeKind::kClass, bind::class_step<py::PyPayloadIter>},
    {"STPContainer", AttributeKind::kClass, bind::class_step<py::PyStpContainer>},
    {"ITPContainer", AttributeKind::kClass, bind::class_step<py::PyItpContainer>},
    {"VFSDContainer", AttributeKind::kClass, bind::class_step<py::PyVfsdContainer>},
    {"FATManifestContainer", AttributeKind::kClass, bind::class_step<py::PyFatManifestContainer>},
    {"DMPContainer", AttributeKind::kClass, bind::class_step<py::PyDmpContainer>},
    {"TempDataObject", AttributeKind::kClass, bind::class_step<py::PyTempDataObject>},
    {"QxClientView", AttributeKind::kClass, bind::class_step<py::PyQxClientView>},
    {"QxObjectView", AttributeKind::kClass, bind::class_step<py::PyQxObjectView>},
    {"QXRequest", AttributeKind::kClass, bind::class_step<py::PyQXRequest>},
    {"_QXResponse", AttributeKind::kClass, bind::class_step<py::PyQXResponse>},
    {"_core_tables", AttributeKind::kFunction, bind::function_step<&py::core_tables_def>},
    {"unpack_temp_data_header", AttributeKind::kFunction, bind::function_step<&py::unpack_temp_data_header_def>},
    {"IncompleteQXFrameError", AttributeKind::kException, bind::exception_step<py::IncompleteQXFrameError>},
    {"DMP_CONTAINER_TYPE", AttributeKind::kConstant, bind::constant_step<kDmpContainerType>},
    {"m1_fast_decrypt", AttributeKind::kFunction, bind::function_step<&py::m1_fast_decrypt_def>},
    {"m1_fast_encrypt", AttributeKind::kFunction, bind::function_step<&py::m1_fast_encrypt_def>},
    {"user_friendly_encode", AttributeKind::kFunction, bind::function_step<&py::user_friendly_encode_def>},
    {"user_friendly_decode", AttributeKind::kFunction, bind::function_step<&py::user_friendly_decode_def>},
    {"msgpack_decode", AttributeKind::kFunction, bind::function_step<&py::msgpack_decode_def>},
    {"msgpack_encode", AttributeKind::kFunction, bind::function_step<&py::msgpack_encode_def>},
    {"TypedValue", AttributeKind::kClass, bind::class_step<py::PyTypedValue>},
    {"num_array", AttributeKind::kFunction, bind::function_step<&py::num_array_def>},
    {"var_array", AttributeKind::kFunction, bind::function_step<&py::var_array_def>},
    {"typed_map", AttributeKind::kFunction, bind::function_step<&py::typed_map_def>},
    {"u256", AttributeKind::kFunction, bind::function_step<&py::u256_def>},
    {"FileObject", AttributeKind::kClass, bind::class_step<py::PyFileObject>},
};
// Pins the table at 41 rows, so adding or removing an attribute without updating this count stops
// the build.
static_assert(std::size(kRegistrationOrder) == 41);

// Adds each row of the table to the module in table order. That same order also fixes the order of
// `__all__`.
int init_module(PyObject* module) { return bind::add_in_order(module, kRegistrationOrder); }

// The exec step the definition registers. It runs after the module object exists and hands it to
// `init_module` to be filled. Because the module keeps no per-module state, each call only adds
// attributes.
int module_exec(PyObject* module) { return bind::exec_module(module, &init_module); }

}  // namespace

// The entry point's name must be `PyInit_` followed by the module name for the import system to
// find it. The embedded-interpreter helper declares it with C linkage and adds it to the inittab
// under "_qxobjects".
PyMODINIT_FUNC PyInit__qxobjects() {
  // Static, so the definition is built once and outlives every import. Under multi-phase
  // initialisation the interpreter keeps using the definition after this function returns. The
  // docstring declares that the module does not need the GIL; interpreters that have a GIL ignore
  // that declaration.
  static bind::ModuleDefinition definition(
      "_qxobjects",
      "Нативный модуль пакета qxpyobjects; точка входа PyInit__qxobjects названа по имени модуля _qxobjects.\n\n"
      "Модуль объявляет, что не нуждается в глобальной блокировке интерпретатора (GIL); интерпретаторы "
      "с GIL это объявление игнорируют. Ядро само обеспечивает потокобезопасность.",
      &module_exec);
  // Returns the definition's initialisation result rather than a finished module. The interpreter
  // creates the module afterwards and then runs `module_exec`.
  return definition.init();
}
