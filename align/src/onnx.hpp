#pragma once
// A small binding to the ONNX Runtime C API. The runtime library is loaded at
// run time with dlopen: first the copy beside our own executable, then the
// file named by VANTOREL_ONNXRUNTIME_LIB, then whatever the dynamic loader
// finds as libonnxruntime.so.1. Only the function-table entries this program
// calls are declared (see onnx.cpp); the runtime's own log output is dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtValue;
struct OrtMemoryInfo;

namespace vantorel::align::onnx {

inline constexpr const char* kLibraryName = "libonnxruntime.so.1";
inline constexpr const char* kLibraryEnv = "VANTOREL_ONNXRUNTIME_LIB";

// Element type codes of tensors, as the runtime numbers them.
enum class ElementType : int {
  undefined = 0,
  float32 = 1,
  uint8 = 2,
  int8 = 3,
  uint16 = 4,
  int16 = 5,
  int32 = 6,
  int64 = 7,
  string = 8,
  boolean = 9,
  float16 = 10,
  float64 = 11,
  uint32 = 12,
  uint64 = 13,
};
std::string element_type_name(int code);

// Loads the runtime library once per process. Gives its version text, or why
// it could not be loaded.
Result<std::string> load_runtime();

// Called with every message the runtime logs, when a test wants to see them.
struct LogSink {
  virtual ~LogSink() = default;
  virtual void message(int severity, const char* text) = 0;
};

// The runtime environment. Without a sink its logging is dropped entirely.
class Environment {
public:
  static Result<Environment> create(LogSink* sink = nullptr);
  Environment(Environment&& other) noexcept;
  Environment& operator=(Environment&&) = delete;
  Environment(const Environment&) = delete;
  ~Environment();
  OrtEnv* get() const { return env_; }

private:
  explicit Environment(OrtEnv* env) : env_(env) {}
  OrtEnv* env_ = nullptr;
};

class SessionOptions {
public:
  static Result<SessionOptions> create();
  SessionOptions(SessionOptions&& other) noexcept;
  SessionOptions& operator=(SessionOptions&&) = delete;
  SessionOptions(const SessionOptions&) = delete;
  ~SessionOptions();
  Status set_intra_op_threads(int threads);
  OrtSessionOptions* get() const { return options_; }

private:
  explicit SessionOptions(OrtSessionOptions* o) : options_(o) {}
  OrtSessionOptions* options_ = nullptr;
};

// An owned runtime value (a tensor here).
class Value {
public:
  Value() = default;
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  ~Value();
  OrtValue* get() const { return value_; }

  // A float tensor over `data`, which must outlive the value.
  static Result<Value> float_tensor(std::span<float> data, std::span<const std::int64_t> shape);

private:
  friend class Session;
  explicit Value(OrtValue* v) : value_(v) {}
  OrtValue* value_ = nullptr;
};

// A float tensor read out of a value: its dimensions and its elements (owned
// by the value it came from).
struct FloatTensor {
  std::vector<std::int64_t> shape;
  const float* data = nullptr;
  std::size_t size = 0;  // number of elements, the product of `shape`
};

// Reads `value` as a float tensor; refuses anything else.
Result<FloatTensor> read_float_tensor(const Value& value);

class Session {
public:
  // `path` must name an existing file.
  static Result<Session> load(const Environment& env, const SessionOptions& options, const std::string& path);
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

  std::size_t output_count() const { return output_names_.size(); }
  const std::vector<std::string>& output_names() const { return output_names_; }

  // Runs the model with one named input and gives its first output.
  Result<Value> run_first_output(const std::string& input_name, const Value& input) const;

private:
  Session(OrtSession* s, std::vector<std::string> names) : session_(s), output_names_(std::move(names)) {}
  OrtSession* session_ = nullptr;
  std::vector<std::string> output_names_;
};

}  // namespace vantorel::align::onnx
