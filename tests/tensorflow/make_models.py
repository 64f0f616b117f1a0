"""Writes the small saved models the classifier tests load.

Usage: make_models.py OUTPUT_DIR

Every model takes "Image" (1x224x224x3 float32, values 0..1) through the
"serving_default" signature unless its name says otherwise:
  colour          Confidences = mean of the R, G and B channels (3 classes), so the
                  winning index tells the dominant colour of the region
  wrong_signature the same function saved under the signature "other"
  wrong_output    returns {"Scores": ...} instead of {"Confidences": ...}
  int_output      Confidences as int32
  tie             Confidences = [0.2, 0.7, 0.7, 0.1] whatever the image
  empty           Confidences with shape [1, 0]
"""

import os
import sys

import tensorflow as tf

IMAGE_INPUT = tf.TensorSpec([1, 224, 224, 3], tf.float32, name="Image")


def channel_means(image):
    # Summed in float64 so the means are exact to float32 precision and a test can tell
    # a single stray column of pixels apart.
    return tf.cast(tf.reduce_mean(tf.cast(image, tf.float64), axis=[1, 2]), tf.float32)


def save(directory, signatures):
    module = tf.Module()
    # Keep the functions reachable from the saved object.
    module.functions = list(signatures.values())
    tf.saved_model.save(module, directory, signatures=signatures)


def make(out):
    @tf.function(input_signature=[IMAGE_INPUT])
    def colour(Image):
        return {"Confidences": channel_means(Image)}

    @tf.function(input_signature=[IMAGE_INPUT])
    def wrong_output(Image):
        return {"Scores": channel_means(Image)}

    @tf.function(input_signature=[IMAGE_INPUT])
    def int_output(Image):
        return {"Confidences": tf.cast(channel_means(Image) * 100.0, tf.int32)}

    @tf.function(input_signature=[IMAGE_INPUT])
    def tie(Image):
        base = tf.constant([[0.2, 0.7, 0.7, 0.1]], tf.float32)
        # Depend on the input so the graph keeps it, without changing the scores.
        return {"Confidences": base + 0.0 * tf.reduce_sum(Image)}

    @tf.function(input_signature=[IMAGE_INPUT])
    def empty(Image):
        return {"Confidences": tf.zeros([1, 0], tf.float32) + 0.0 * tf.reduce_sum(Image)}

    save(os.path.join(out, "colour"), {"serving_default": colour})
    save(os.path.join(out, "wrong_signature"), {"other": colour})
    save(os.path.join(out, "wrong_output"), {"serving_default": wrong_output})
    save(os.path.join(out, "int_output"), {"serving_default": int_output})
    save(os.path.join(out, "tie"), {"serving_default": tie})
    save(os.path.join(out, "empty"), {"serving_default": empty})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_models.py OUTPUT_DIR")
    make(sys.argv[1])
