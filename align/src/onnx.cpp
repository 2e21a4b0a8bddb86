/*
 * Binds the program to ONNX Runtime at run time and wraps the C handles in move-only owners. The
 * library is searched for once, on first use, and the resulting function table or error text is
 * kept in one static record that the wrappers share through api(). The create functions and
 * float_tensor check that record first, so code holding a wrapper made by them can use the table.
 * Control then runs from environment and options to session, input value, run and
 * read_float_tensor. A failed runtime call gives back a status object, which is turned into
 * message text and released on the spot.
 */
#include "onnx.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

// These are passed around by pointer, so incomplete types are enough. They stand at global scope
// because the same names inside the namespace would be different types from those declared in
// onnx.hpp.
struct OrtStatus;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

namespace vantorel::align::onnx {
namespace {

// The version of the function table we ask for. The table only grows from
// one release to the next, so any runtime at least this new serves it.
constexpr std::uint32_t kApiVersion = 16;

// The C interface takes enumerations in these positions. The table below declares the parameters
// as int, so the values here must equal the runtime's own numbering.
constexpr int kLogVerbose = 0;
constexpr int kLogFatal = 4;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

using LoggingFunction = void (*)(void* param, int severity, const char* category, const char* logid,
                                 const char* code_location, const char* message);

// The runtime's function table, declared up to the last entry we call. Each
// entry we use sits at its documented position (the index in the comment);
// the slots in between are placeholders of pointer size.
struct Api {
  // The order and size of the members are the binary interface: moving, removing or resizing one
  // shifts all entries after it, and calls would then land in the wrong function.
  void* slots_0_1[2];
  const char* (*GetErrorMessage)(const OrtStatus* status);  // 2
  void* slot_3;
  OrtStatus* (*CreateEnvWithCustomLogger)(LoggingFunction logging_function, void* logger_param, int log_severity_level,
                                          const char* logid, OrtEnv** out);  // 4
  void* slots_5_6[2];
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                              OrtSession** out);  // 7
  void* slot_8;
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                    std::size_t output_names_len, OrtValue** outputs);  // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);      // 10
  // A placeholder array is named after the first and last index it covers, so its length is last -
  // first + 1: 23 - 11 + 1 = 13, which puts the next entry at 24. To call an entry inside such a
  // range, split the array around it and keep the total the same.
  void* slots_11_23[13];
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads);  // 24
  void* slots_25_30[6];
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out);  // 31
  void* slots_32_36[5];
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                     char** value);  // 37
  void* slots_38_48[11];
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data, std::size_t p_data_len,
                                               const std::int64_t* shape, std::size_t shape_len, int type,
                                               OrtValue** out);     // 49
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out);          // 50
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);  // 51
  void* slots_52_59[8];
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int* out);        // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dim_values,
                              std::size_t dim_values_length);  // 62
  void* slots_63_64[2];
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);  // 65
  void* slots_66_68[3];
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);  // 69
  void* slots_70_75[6];
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);  // 76
  void* slot_77;
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);  // 78
  void* slots_79_91[13];
  // The release entries return nothing, so the destructors have no failure to handle.
  void (*ReleaseEnv)(OrtEnv* env);                 // 92
  void (*ReleaseStatus)(OrtStatus* status);        // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* info);  // 94
  void (*ReleaseSession)(OrtSession* session);     // 95
  void (*ReleaseValue)(OrtValue* value);           // 96
  void* slots_97_98[2];
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info);  // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions* options);               // 100
};

// Stops the build when a placeholder is miscounted. With 8-byte pointers, Run at index 9 must sit
// at byte 72. A newly declared entry needs its own line here, since a check on a later entry would
// not notice two swapped neighbours.
#define VANTOREL_SLOT(name, index) static_assert(offsetof(Api, name) == (index) * sizeof(void*), #name)
VANTOREL_SLOT(GetErrorMessage, 2);
VANTOREL_SLOT(CreateEnvWithCustomLogger, 4);
VANTOREL_SLOT(CreateSession, 7);
VANTOREL_SLOT(Run, 9);
VANTOREL_SLOT(CreateSessionOptions, 10);
VANTOREL_SLOT(SetIntraOpNumThreads, 24);
VANTOREL_SLOT(SessionGetOutputCount, 31);
VANTOREL_SLOT(SessionGetOutputName, 37);
VANTOREL_SLOT(CreateTensorWithDataAsOrtValue, 49);
VANTOREL_SLOT(IsTensor, 50);
VANTOREL_SLOT(GetTensorMutableData, 51);
VANTOREL_SLOT(GetTensorElementType, 60);
VANTOREL_SLOT(GetDimensionsCount, 61);
VANTOREL_SLOT(GetDimensions, 62);
VANTOREL_SLOT(GetTensorTypeAndShape, 65);
VANTOREL_SLOT(CreateCpuMemoryInfo, 69);
VANTOREL_SLOT(AllocatorFree, 76);
VANTOREL_SLOT(GetAllocatorWithDefaultOptions, 78);
VANTOREL_SLOT(ReleaseEnv, 92);
VANTOREL_SLOT(ReleaseStatus, 93);
VANTOREL_SLOT(ReleaseMemoryInfo, 94);
VANTOREL_SLOT(ReleaseSession, 95);
VANTOREL_SLOT(ReleaseValue, 96);
VANTOREL_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
VANTOREL_SLOT(ReleaseSessionOptions, 100);
#undef VANTOREL_SLOT

// The field order matters here as well: the runtime hands out a pointer to this layout, with
// GetApi first.
struct ApiBase {
  const Api* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// Outcome of the one load attempt. When api is null, error holds the reason; version can be filled
// in even then, if the library was found but refused the requested table version.
struct Loaded {
  const Api* api = nullptr;
  std::string version;
  std::string error;
};

// Directory of the running executable, read from the /proc link, so it does not depend on the
// working directory or on argv. An empty result makes the caller skip the copy beside the
// executable.
std::string self_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

// Tries the candidates in order and stops at the first that dlopen accepts, collecting the reasons
// of those that fail. If the file named by the environment variable and the default name both
// fail, the error carries both messages, joined by "; ".
Loaded load_once() {
  Loaded out;
  void* handle = nullptr;
  std::string tried;
  auto attempt = [&](const std::string& name) {
    // RTLD_NOW resolves the library's symbols here, so an unresolved one shows up as a load
    // failure with a message instead of ending the process at a later call. RTLD_LOCAL keeps its
    // symbols out of the global scope.
    handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      if (!tried.empty()) tried += "; ";
      tried += why ? why : name + ": cannot be loaded";
    }
    return handle != nullptr;
  };
  std::string beside = self_dir();
  if (!beside.empty()) beside += "/" + std::string(kLibraryName);
  std::error_code ec;
  bool found = false;
  // A missing copy is a normal case, so it is checked for first and leaves no entry in the error
  // text. A copy that exists but does not load is recorded, and the search goes on.
  if (!beside.empty() && std::filesystem::exists(beside, ec)) found = attempt(beside);
  if (!found) {
    // A variable that is set but empty counts as unset.
    const char* env = std::getenv(kLibraryEnv);
    if (env && *env) found = attempt(env);
  }
  if (!found) found = attempt(kLibraryName);
  if (!found) {
    out.error = "cannot load ONNX Runtime: " + tried;
    return out;
  }
  // The library stays loaded for the life of the process.
  auto get_base = reinterpret_cast<const ApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
  // From here on the choice of library is final: one that loads but lacks the entry point ends in
  // an error, and the remaining candidates are not tried.
  if (!get_base) {
    out.error = "cannot load ONNX Runtime: the library has no OrtGetApiBase";
    return out;
  }
  const ApiBase* base = get_base();
  if (!base || !base->GetApi) {
    out.error = "cannot load ONNX Runtime: OrtGetApiBase gave no table";
    return out;
  }
  const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
  out.version = version ? version : "unknown";
  // The runtime answers with null when it is too old for the requested version, which becomes an
  // error naming both versions.
  out.api = base->GetApi(kApiVersion);
  if (!out.api)
    out.error = "ONNX Runtime " + out.version + " does not offer API version " + std::to_string(kApiVersion);
  return out;
}

// The static local is initialised once, even when several threads arrive together. A failure is
// kept too, so changing the environment variable afterwards has no effect in this process.
const Loaded& loaded() {
  static const Loaded l = load_once();
  return l;
}

// Precondition: load_runtime() has succeeded. After a failed load the pointer is null and must not
// be dereferenced.
const Api& api() { return *loaded().api; }

// The message of a failed call, releasing its status; nullopt on success.
std::string take_message(OrtStatus* status) {
  // The text belongs to the status, so it is copied before the status is released. Callers check
  // for a non-null status first.
  const char* m = api().GetErrorMessage(status);
  std::string text = m ? m : "unknown error";
  api().ReleaseStatus(status);
  return text;
}

// Makes the enclosing function return the runtime's message when the call fails, so that function
// must return a Result or Status. The do/while wrapper makes it a single statement, which lets it
// stand unbraced between if and else. Handles not yet held by an owner are not released by this
// early return.
#define VANTOREL_ORT_TRY(call)                                             \
  do {                                                                     \
    if (OrtStatus* status__ = (call)) return fail(take_message(status__)); \
  } while (0)

void drop_log(void*, int, const char*, const char*, const char*, const char*) {}

// The param is the sink pointer given to Environment::create, so the sink must stay alive as long
// as the environment can log.
void forward_log(void* param, int severity, const char*, const char*, const char*, const char* message) {
  static_cast<LogSink*>(param)->message(severity, message ? message : "");
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The runtime keeps a few small allocations until the process ends; they are
// not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
// Without this the leak checker would list the matched suppressions when the process ends.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

// The index in the table is the runtime's type code, so the order must not change. It reaches
// beyond ElementType to name types met in error messages: code 16 gives "bfloat16", code 17 gives
// "type 17".
std::string element_type_name(int code) {
  static const char* const names[] = {"undefined", "float32", "uint8",     "int8",       "uint16",  "int16",
                                      "int32",     "int64",   "string",    "bool",       "float16", "float64",
                                      "uint32",    "uint64",  "complex64", "complex128", "bfloat16"};
  if (code >= 0 && code < static_cast<int>(std::size(names))) return names[code];
  return "type " + std::to_string(code);
}

Result<std::string> load_runtime() {
  const Loaded& l = loaded();
  if (!l.api) return fail(l.error);
  return l.version;
}

// ---- Environment --------------------------------------------------------

Result<Environment> Environment::create(LogSink* sink) {
  // Must come before the first api() call, which relies on a loaded table.
  if (auto r = load_runtime(); !r) return fail(r.error());
  OrtEnv* env = nullptr;
  // With a sink, messages of all severities are passed on. Without one, the level is raised to
  // fatal and what still arrives goes to a function that does nothing.
  if (sink)
    VANTOREL_ORT_TRY(api().CreateEnvWithCustomLogger(forward_log, sink, kLogVerbose, "vantorel-align", &env));
  else
    VANTOREL_ORT_TRY(api().CreateEnvWithCustomLogger(drop_log, nullptr, kLogFatal, "vantorel-align", &env));
  return Environment(env);
}

// Clearing the source leaves its destructor with nothing to release; otherwise the handle would be
// released twice. The other owners below follow the same rule.
Environment::Environment(Environment&& other) noexcept : env_(other.env_) { other.env_ = nullptr; }

Environment::~Environment() {
  if (env_) api().ReleaseEnv(env_);
}

// ---- SessionOptions -----------------------------------------------------

Result<SessionOptions> SessionOptions::create() {
  if (auto r = load_runtime(); !r) return fail(r.error());
  OrtSessionOptions* options = nullptr;
  VANTOREL_ORT_TRY(api().CreateSessionOptions(&options));
  return SessionOptions(options);
}

SessionOptions::SessionOptions(SessionOptions&& other) noexcept : options_(other.options_) { other.options_ = nullptr; }

SessionOptions::~SessionOptions() {
  if (options_) api().ReleaseSessionOptions(options_);
}

// Call this before Session::load, which hands the options to the runtime when the session is
// created.
Status SessionOptions::set_intra_op_threads(int threads) {
  VANTOREL_ORT_TRY(api().SetIntraOpNumThreads(options_, threads));
  return {};
}

// ---- Value ----------------------------------------------------------------

Value::Value(Value&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }

Value& Value::operator=(Value&& other) noexcept {
  // Without the self-check, assigning a value to itself would release the handle and then lose it.
  if (this != &other) {
    if (value_) api().ReleaseValue(value_);
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

Value::~Value() {
  if (value_) api().ReleaseValue(value_);
}

// Wraps the caller's buffer without copying the elements. The length is passed in bytes and the
// shape as a number of dimensions: 16000 samples with shape {1, 16000} give 64000 bytes and 2.
Result<Value> Value::float_tensor(std::span<float> data, std::span<const std::int64_t> shape) {
  if (auto r = load_runtime(); !r) return fail(r.error());
  OrtMemoryInfo* info = nullptr;
  VANTOREL_ORT_TRY(api().CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &info));
  // An empty tensor still gets a valid address.
  static float no_data = 0.0f;
  void* p = data.empty() ? static_cast<void*>(&no_data) : static_cast<void*>(data.data());
  OrtValue* value = nullptr;
  // The status is held in a variable instead of going through the macro, because an early return
  // here would skip the release of info.
  OrtStatus* status = api().CreateTensorWithDataAsOrtValue(info, p, data.size_bytes(), shape.data(), shape.size(),
                                                           static_cast<int>(ElementType::float32), &value);
  api().ReleaseMemoryInfo(info);  // the tensor keeps its own copy
  if (status) return fail(take_message(status));
  return Value(value);
}

// Checks from the outside in: a value is present, it is a tensor, its elements are float32, its
// dimensions are known. The element pointer is cast to float at the end, which is valid only
// because of the type check.
Result<FloatTensor> read_float_tensor(const Value& value) {
  if (!value.get()) return fail("no value");
  int is_tensor = 0;
  VANTOREL_ORT_TRY(api().IsTensor(value.get(), &is_tensor));
  if (!is_tensor) return fail("the model output is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  VANTOREL_ORT_TRY(api().GetTensorTypeAndShape(value.get(), &info));
  // Releases the shape description on every return below, including those hidden in the macro. It
  // is set up after the call has succeeded, so it holds a real handle.
  struct InfoGuard {
    OrtTensorTypeAndShapeInfo* p;
    ~InfoGuard() { api().ReleaseTensorTypeAndShapeInfo(p); }
  } guard{info};
  int type = 0;
  VANTOREL_ORT_TRY(api().GetTensorElementType(info, &type));
  if (type != static_cast<int>(ElementType::float32))
    return fail("the model output holds " + element_type_name(type) + " elements, expected float32");
  std::size_t rank = 0;
  VANTOREL_ORT_TRY(api().GetDimensionsCount(info, &rank));
  FloatTensor out;
  out.shape.resize(rank);
  VANTOREL_ORT_TRY(api().GetDimensions(info, out.shape.data(), rank));
  // The product starts at 1, so a tensor without dimensions counts one element. Shape {1, 499, 32}
  // gives 15968.
  std::size_t count = 1;
  for (std::int64_t d : out.shape) {
    if (d < 0) return fail("the model output has a dimension of unknown size");
    // Dividing first finds an overflow before the multiplication could wrap. The test for zero
    // avoids a division by zero; once a dimension is zero the count stays 0.
    if (d != 0 && count > SIZE_MAX / static_cast<std::size_t>(d)) return fail("the model output is too large");
    count *= static_cast<std::size_t>(d);
  }
  out.size = count;
  void* data = nullptr;
  VANTOREL_ORT_TRY(api().GetTensorMutableData(value.get(), &data));
  // A null pointer is accepted for a tensor without elements.
  if (!data && count > 0) return fail("the model output has no data");
  // The elements stay in the runtime's value, so this pointer is good only while that value lives.
  out.data = static_cast<const float*>(data);
  return out;
}

// ---- Session ----------------------------------------------------------------

Result<Session> Session::load(const Environment& env, const SessionOptions& options, const std::string& path) {
  OrtSession* session = nullptr;
  VANTOREL_ORT_TRY(api().CreateSession(env.get(), path.c_str(), options.get(), &session));
  // The handle gets its owner before the next call that can fail, so the early returns below
  // release the session.
  Session s(session, {});
  std::size_t outputs = 0;
  VANTOREL_ORT_TRY(api().SessionGetOutputCount(session, &outputs));
  // The default allocator belongs to the runtime and is not released here.
  OrtAllocator* allocator = nullptr;
  VANTOREL_ORT_TRY(api().GetAllocatorWithDefaultOptions(&allocator));
  for (std::size_t i = 0; i < outputs; ++i) {
    char* name = nullptr;
    VANTOREL_ORT_TRY(api().SessionGetOutputName(session, i, allocator, &name));
    // The name is copied before its buffer is freed. A null name is stored as an empty string, so
    // positions in the list still match the runtime's output indexes.
    s.output_names_.emplace_back(name ? name : "");
    // The buffer came from this allocator and has to go back to the same one.
    if (name) VANTOREL_ORT_TRY(api().AllocatorFree(allocator, name));
  }
  return s;
}

Session::Session(Session&& other) noexcept : session_(other.session_), output_names_(std::move(other.output_names_)) {
  other.session_ = nullptr;
}

Session::~Session() {
  if (session_) api().ReleaseSession(session_);
}

// Asks the runtime for the first output alone, even if the model has more. The C strings point
// into input_name and output_names_, which both outlive the call.
Result<Value> Session::run_first_output(const std::string& input_name, const Value& input) const {
  if (output_names_.empty()) return fail("the model has no outputs");
  const char* input_names[] = {input_name.c_str()};
  const OrtValue* inputs[] = {input.get()};
  const char* output_names[] = {output_names_.front().c_str()};
  // A null entry tells the runtime to allocate the output itself; the returned Value then owns it.
  OrtValue* outputs[] = {nullptr};
  VANTOREL_ORT_TRY(api().Run(session_, nullptr, input_names, inputs, 1, output_names, 1, outputs));
  return Value(outputs[0]);
}

}  // namespace vantorel::align::onnx
