// The classifier trigger: classifies a square region of each frame with a TensorFlow saved
// model and reports the best class index and its score.
//
// Model contract: tag "serve", signature "serving_default" with input "Image" (float32,
// 1 x 224 x 224 x 3, channels R, G, B, values 0..1) and output "Confidences" (float32; the
// element order gives the class indices).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/imaging.hpp"
#include "core/tf_api.hpp"
#include "core/trigger.hpp"

namespace zelvane {

// One prediction, handed to the callback by value.
struct TensorflowResult {
    size_t prediction = 0;  // index of the highest-scoring output element
    float confidence = 0;   // that element's value
    double timestamp = 0;   // the frame's timestamp
    uint64_t frame_num = 0; // the frame's number
};

// Shared, thread-safe callable; called on the thread that runs on_frame.
using TensorflowCallback = std::shared_ptr<const std::function<void(TensorflowResult)>>;

// Side length of the model's square input and the number of bytes of one RGB input.
inline constexpr uint32_t kModelSide = 224;
inline constexpr size_t kInputBytes = size_t(kModelSide) * kModelSide * 3;

// An owned TensorFlow tensor; deleted with the tensor.
class TfTensor {
public:
    TfTensor() = default;
    TfTensor(const tf::Api* api, tf::Tensor* t) : api_(api), t_(t) {}
    TfTensor(TfTensor&& o) noexcept : api_(o.api_), t_(std::exchange(o.t_, nullptr)) {}
    TfTensor& operator=(TfTensor&& o) noexcept;
    TfTensor(const TfTensor&) = delete;
    TfTensor& operator=(const TfTensor&) = delete;
    ~TfTensor();

    tf::Tensor* get() const { return t_; }
    // The float32 values of a float32 tensor (empty for other types).
    std::span<const float> floats() const;

private:
    const tf::Api* api_ = nullptr;
    tf::Tensor* t_ = nullptr;
};

// The graph a model was loaded into; shared by the bundle's users.
using GraphHandle = std::shared_ptr<tf::Graph>;

// A loaded saved model: its session and the signatures of its meta graph. Owns the session
// (closed and deleted with the bundle). Session runs are thread-safe in TensorFlow, so a
// const bundle may be used from several threads.
struct SavedModelBundle {
    const tf::Api* api = nullptr;
    tf::Session* session = nullptr;
    tf::SignatureMap signatures;
    GraphHandle graph;  // kept alive until the session is gone

    SavedModelBundle() = default;
    SavedModelBundle(const SavedModelBundle&) = delete;
    SavedModelBundle& operator=(const SavedModelBundle&) = delete;
    ~SavedModelBundle();
};

// Loads the saved model in `model_dir` (tag "serve") into `graph`. The directory is used
// unchanged (relative to the working directory). Fails with TensorFlow's message.
Result<std::unique_ptr<SavedModelBundle>> load_saved_model(const tf::Api& api, const std::string& model_dir,
                                                           GraphHandle graph);

// The model input from RGB bytes: the first 150528 bytes, each / 255 as f32, shaped
// 1 x 224 x 224 x 3. Fewer bytes are an Error. Needs the TensorFlow library.
Result<TfTensor> buffer_to_tensor(std::span<const uint8_t> bytes);

// A model input of zeros, for the test run. Needs the TensorFlow library.
Result<TfTensor> dummy_tensor();

// Runs the model once on `tensor` through the "serving_default" signature and returns the
// index and value of the best output element (ties go to the later index). A missing
// signature, input, output or operation, a failed run, an output that is not float32 and
// an output without elements are Errors. Any thread may call it.
Result<std::pair<size_t, float>> predict(const SavedModelBundle& bundle, tf::Graph& graph, const TfTensor& tensor);

// The classifier trigger. Built once per job; `on_frame` may be called from any thread
// (the model's session is thread-safe and nothing else changes after construction).
class TensorflowTrigger : public Trigger {
public:
    // Prints "[tensorflow] Loading saved model", loads the TensorFlow library (once per
    // process) and the model, prints "[tensorflow] load_tensorflow_model <ms>ms.", runs
    // the model once on zeros and prints "[tensorflow] finished test run". Any failure,
    // including a missing library or a model that does not meet the contract, is the
    // Error.
    static Result<std::shared_ptr<TensorflowTrigger>> create(const std::string& model_dir,
                                                             std::optional<Crop> crop,
                                                             TensorflowCallback callback);

    // Crop, centred square, Lanczos-3 resize to 224 x 224 (each only when needed), then
    // predict and report to the callback.
    Result<void> on_frame(const Frame& frame) const override;

private:
    TensorflowTrigger() = default;

    TensorflowCallback callback_;
    std::unique_ptr<SavedModelBundle> bundle_;
    GraphHandle graph_;
    std::optional<Crop> crop_;
};

}  // namespace zelvane
