// The binding against the real runtime library: every entry of the function
// table we declare is called here, directly or through the session steps.
#include "onnx.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support.hpp"

namespace vantorel::align::onnx {
namespace {

using test::frames_choosing;
using test::model;

// Members are destroyed in reverse order, so the session goes first and the environment last. Keep
// this order, because a session must not outlive its environment.
struct Loaded {
  Environment env;
  SessionOptions options;
  Session session;
};

// The model `name` in a fresh session; none (after reporting why) when any
// step fails, so that callers stop with ASSERT_TRUE instead of reading it.
std::optional<Loaded> load(const std::string& name) {
  auto env = Environment::create();
  if (!env) {
    ADD_FAILURE() << env.error();
    return std::nullopt;
  }
  auto options = SessionOptions::create();
  if (!options) {
    ADD_FAILURE() << options.error();
    return std::nullopt;
  }
  // This step reports only success or failure, so the message is written here instead of being
  // taken from an error value.
  if (!options->set_intra_op_threads(4)) {
    ADD_FAILURE() << "set_intra_op_threads failed";
    return std::nullopt;
  }
  auto session = Session::load(*env, *options, model(name).string());
  if (!session) {
    ADD_FAILURE() << session.error();
    return std::nullopt;
  }
  return Loaded{std::move(*env), std::move(*options), std::move(*session)};
}

TEST(Onnx, LoadsTheRuntimeLibrary) {
  auto version = load_runtime();
  ASSERT_TRUE(version) << version.error();
  // The exact version is expected, so replacing the runtime library means changing this string
  // too.
  EXPECT_EQ(*version, "1.30.0");
}

TEST(Onnx, RunsTheModelAndReadsItsLogits) {
  auto loaded = load("ctc32");
  ASSERT_TRUE(loaded);
  Loaded& m = *loaded;
  EXPECT_EQ(m.session.output_names(), std::vector<std::string>{"logits"});
  // A level of 0.5 comes out as a logit of 5.0, so the model scales samples by ten. The -1 leaves
  // the third frame silent.
  auto samples = frames_choosing({0, 11, -1}, 0.5f);
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(samples.size())};
  auto input = Value::float_tensor(samples, shape);
  ASSERT_TRUE(input) << input.error();
  auto out = m.session.run_first_output("input_values", *input);
  ASSERT_TRUE(out) << out.error();
  auto logits = read_float_tensor(*out);
  ASSERT_TRUE(logits) << logits.error();
  EXPECT_EQ(logits->shape, (std::vector<std::int64_t>{1, 3, 32}));
  // Three frames of 32 labels give 96 values. This is an ASSERT because the lines below index into
  // the buffer.
  ASSERT_EQ(logits->size, 96u);
  EXPECT_EQ(logits->data[0], 5.0f);
  // Values lie frame by frame, so label 11 of frame 1 is at 32 + 11. Its neighbour at 32 + 12 must
  // stay zero, which would expose a shifted layout.
  EXPECT_EQ(logits->data[32 + 11], 5.0f);
  EXPECT_EQ(logits->data[32 + 12], 0.0f);
  EXPECT_EQ(logits->data[64 + 0], 0.0f);
}

TEST(Onnx, FirstOutputIsTakenByPosition) {
  auto loaded = load("two_outputs");
  ASSERT_TRUE(loaded);
  Loaded& m = *loaded;
  // The names are not in alphabetical order, so this shows that the model's own order is kept.
  EXPECT_EQ(m.session.output_names(), (std::vector<std::string>{"zz_logits", "aa_negated"}));
  auto samples = frames_choosing({3}, 1.0f);
  const std::int64_t shape[] = {1, 320};
  auto input = Value::float_tensor(samples, shape);
  ASSERT_TRUE(input);
  auto out = m.session.run_first_output("input_values", *input);
  ASSERT_TRUE(out) << out.error();
  auto logits = read_float_tensor(*out);
  ASSERT_TRUE(logits);
  EXPECT_EQ(logits->data[3], 10.0f);
}

TEST(Onnx, EmptyInputGivesNoFrames) {
  auto loaded = load("ctc32");
  ASSERT_TRUE(loaded);
  Loaded& m = *loaded;
  std::vector<float> none;
  // A zero dimension is valid and matches the empty buffer: 1 * 0 elements. The output keeps its
  // 32 labels but has no frames, hence size 0.
  const std::int64_t shape[] = {1, 0};
  auto input = Value::float_tensor(none, shape);
  ASSERT_TRUE(input) << input.error();
  auto out = m.session.run_first_output("input_values", *input);
  ASSERT_TRUE(out) << out.error();
  auto logits = read_float_tensor(*out);
  ASSERT_TRUE(logits);
  EXPECT_EQ(logits->shape, (std::vector<std::int64_t>{1, 0, 32}));
  EXPECT_EQ(logits->size, 0u);
}

TEST(Onnx, ReportsTheRuntimesRefusals) {
  auto loaded = load("ctc32");
  ASSERT_TRUE(loaded);
  Loaded& m = *loaded;
  std::vector<float> samples(320, 0.0f);
  // More elements in the shape than in the buffer.
  const std::int64_t too_big[] = {1, 640};
  auto bad = Value::float_tensor(samples, too_big);
  // The error may be read only after the call is known to have failed, so this check must stop the
  // test.
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());

  const std::int64_t shape[] = {1, 320};
  auto input = Value::float_tensor(samples, shape);
  ASSERT_TRUE(input);
  // The session loaded without trouble; a wrong input name is noticed only when the model is run.
  auto wrong_name = m.session.run_first_output("audio", *input);
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().find("Invalid input name: audio"), std::string::npos) << wrong_name.error();
}

TEST(Onnx, RefusesNonFloatOutput) {
  auto loaded = load("int64_output");
  ASSERT_TRUE(loaded);
  Loaded& m = *loaded;
  std::vector<float> samples(320, 0.0f);
  const std::int64_t shape[] = {1, 320};
  auto input = Value::float_tensor(samples, shape);
  ASSERT_TRUE(input);
  auto out = m.session.run_first_output("input_values", *input);
  // Loading and running must both succeed, so that the refusal below comes from reading the tensor
  // as floats.
  ASSERT_TRUE(out) << out.error();
  auto logits = read_float_tensor(*out);
  ASSERT_FALSE(logits);
  EXPECT_EQ(logits.error(), "the model output holds int64 elements, expected float32");
}

TEST(Onnx, RefusesGarbageModel) {
  test::TempDir dir;
  test::write_file(dir / "bad.onnx", std::string(4096, '\x5a'));
  auto env = Environment::create();
  // Environment and options are asserted separately, which leaves the model bytes as the only
  // cause of the failed load.
  ASSERT_TRUE(env);
  auto options = SessionOptions::create();
  ASSERT_TRUE(options);
  auto session = Session::load(*env, *options, (dir / "bad.onnx").string());
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().find("Protobuf parsing failed"), std::string::npos) << session.error();
}

TEST(Onnx, LoggingGoesToTheSinkOnly) {
  // Counts messages and ignores their level and text. It is declared outside the inner block so
  // that it outlives the environment that reports to it.
  struct Counter : LogSink {
    int messages = 0;
    void message(int, const char*) override { ++messages; }
  } sink;
  {
    auto env = Environment::create(&sink);
    ASSERT_TRUE(env) << env.error();
    auto options = SessionOptions::create();
    ASSERT_TRUE(options);
    auto session = Session::load(*env, *options, model("ctc32").string());
    ASSERT_TRUE(session) << session.error();
  }
  // Session, options and environment are gone by now, so the count can no longer change.
  EXPECT_GT(sink.messages, 0);
}

TEST(Onnx, MovedValuesReleaseOnce) {
  std::vector<float> samples(320, 0.0f);
  const std::int64_t shape[] = {1, 320};
  auto a = Value::float_tensor(samples, shape);
  ASSERT_TRUE(a);
  // Ownership passes through a move construction and then a move assignment. Each source must end
  // up null, or its destructor would release the same tensor again.
  Value b = std::move(*a);
  Value c;
  c = std::move(b);
  EXPECT_EQ(a->get(), nullptr);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_NE(c.get(), nullptr);
  // Assigning an empty value drops the tensor held by c. Reading the empty value must then fail
  // cleanly instead of using a null handle.
  c = Value();
  EXPECT_EQ(c.get(), nullptr);
  EXPECT_FALSE(read_float_tensor(c));
}

TEST(Onnx, ElementTypeNames) {
  EXPECT_EQ(element_type_name(1), "float32");
  EXPECT_EQ(element_type_name(7), "int64");
  // A code without a known name falls back to its number, so an error message can still identify
  // the type.
  EXPECT_EQ(element_type_name(99), "type 99");
}

}  // namespace
}  // namespace vantorel::align::onnx
