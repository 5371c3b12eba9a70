// encode_batch's lists of ints, built while the batch is still encoding.
//
// Python ints can only be made under the interpreter lock, on one thread.
// Made after the whole batch, they would add their time to the batch's;
// here the calling thread turns each chunk of texts into lists as soon as
// that chunk and every one before it are done, while the encoding threads
// go on without the lock.
#pragma once

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "tokenizer/shared_tokenizer.h"

namespace quillmere::python {

// One list of ids per text, in order. Raises RuntimeError with the core's
// message when the request cannot be framed. Every thread it starts is
// joined before it returns or raises.
pybind11::list encode_batch_lists(tokenize::SharedTokenizer& t, const TextViews& texts,
                                  const tokenize::EncodeRequest& request);

}  // namespace quillmere::python
