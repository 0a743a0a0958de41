#include "stream/sink/async_parallel_audio_sink.hpp"

namespace kestrune {

// Every parallel sink of the library carries NodeBuffers.
template class AsyncParallelAudioSink<NodeBuffer>;

}  // namespace kestrune
