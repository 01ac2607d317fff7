// The kernel's forms that this machine runs, so that every exactness table
// runs against each of them (SSE2 always, AVX where the CPU and OS run it).
#pragma once

#include <vector>

#include "envelope.h"

inline std::vector<EnvelopeForm> AvailableForms() {
    std::vector<EnvelopeForm> forms = {EnvelopeForm::Sse2};
    if (EnvelopeFormAvailable(EnvelopeForm::Avx)) {
        forms.push_back(EnvelopeForm::Avx);
    }
    return forms;
}

inline const char* FormName(EnvelopeForm form) { return form == EnvelopeForm::Avx ? "AVX" : "SSE2"; }

inline uint32_t RunForm(EnvelopeForm form, const EnvelopeJob& job, const int16_t* samples) {
    return RunEnvelopePcm16With(form, job, samples);
}
inline uint32_t RunForm(EnvelopeForm form, const EnvelopeJob& job, const float* samples) {
    return RunEnvelopeFloat32With(form, job, samples);
}
