#pragma once

// The loops that take a file's bytes into its trigram filter many at a time (for
// FilterBuilder::add), one for any processor and the wider ones this processor may
// run, and the builder's choice among them. Internal to the index; not installed.
// Every loop is a pure function of its arguments and writes only the words it is given;
// safe to call from any thread on words that thread owns.
//
// The choice is made at link time, as the text search's is: chosenTrigramLoop() is
// defined weakly beside the loops (the widest the processor runs), and the generic-only
// object library (TrigramLoopsGenericOnly.cpp), linked beside the index's objects,
// defines it again to give the generic loop, so that the tests run that loop on a
// processor that has the wider ones too.

#include <cstddef>
#include <cstdint>

namespace swarmindex::internal {

// A trigram loop: sets, in the 2^span `words` (`mask` = 2^span - 1), the probes of
// the trigrams that end at the bytes p[0], p[1], ... (the bytes folded as
// MyUtil::foldByte does; the two bytes before p[0], where they are not in p, are the low
// 16 bits of `t`, the nearer one lowest). It stops where its blocks no longer fit,
// and answers how many bytes it took, `t` then ending with the last two of them (its
// low 16 bits; unchanged when it took none). The caller takes the rest one at a time.
using TrigramLoop = size_t (*)(std::uint64_t* words, std::uint64_t mask, const unsigned char* p,
                               size_t size, std::uint32_t& t);

// Eight bytes at a time, on any processor.
TrigramLoop genericTrigramLoop();
// The same loop with BMI2's shifts when this processor has them; nullptr otherwise.
TrigramLoop bmi2TrigramLoop();
// Sixteen bytes at a time with AVX-512 (VBMI among it) when this processor has it;
// nullptr otherwise.
TrigramLoop avx512TrigramLoop();
// The loop FilterBuilder runs. The index's own choice is the widest this processor
// runs; the generic-only object library replaces it with the generic loop.
TrigramLoop chosenTrigramLoop();

}  // namespace swarmindex::internal
