// A consumer of the converter's objects that knows them only by their binary tables: its own
// declarations of the primary tables of a sample and of an encoder stream, as a host or a
// plug-in built by another compiler run would write them. Nothing here includes our headers.
#pragma once

#include <string>
#include <vector>

namespace slot_consumer {

// Calls every primary slot of two new, unreferenced samples of media type 2 and data class 1
// except the complete-object destructor (slot 3), and ends both: `sample` through its last
// release, `other` through the deleting destructor (slot 4). One line per wrong answer.
std::vector<std::string> CallSamplePrimarySlots(void* sample, void* other);

// Calls every primary slot of a new, unreferenced encoder stream without a source except slot
// 3, attaching a source of the consumer's own that hands out `sample` (a sample with a record,
// which the caller keeps), and ends the stream through the deleting destructor (slot 4).
std::vector<std::string> CallStreamPrimarySlots(void* stream, void* sample);

}  // namespace slot_consumer
