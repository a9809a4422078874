// SPDX-License-Identifier: Apache-2.0
// SampleForm: the forms of stored samples that the tools process, the
// lanes each form is worked on in, and the one place that picks them.
//
// A block of stored frames becomes lanes (one value per sample, in host
// order) and back through the lane traits of its form: TIntLanes<2> for
// 16-bit samples, whose lanes are the stored words themselves (int16_t);
// TIntLanes<1>, <3> and <4> for the wide integer widths, decoded into
// int32_t; TFloatLanes<float> and <double> for IEEE floats. VisitSampleForm
// hands a callable the traits of a form as a value of their type, so that
// the tools write their per-sample loops once, as templates, and each form
// gets its own inlined instance.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "SampleCodec.h"

enum class TSampleKind : uint8_t { Integer, Float };

// A form of stored sample: its kind and its bytes. Bytes 0 is no form at
// all.
struct TSampleForm {
  TSampleKind Kind = TSampleKind::Integer;
  int Bytes = 0;
  bool operator==(const TSampleForm&) const = default;
};

// Integer samples of Bytes bytes (1, 2, 3 or 4). Decode and Encode move a
// run of consecutive samples, the stereo forms the two channels of Frames
// frames; Load and Store one sample.
template <int Bytes>
struct TIntLanes {
  static_assert(Bytes == 1 || Bytes == 2 || Bytes == 3 || Bytes == 4);
  static constexpr int kBytes = Bytes;
  static constexpr bool kFloat = false;
  // 16-bit lanes are the stored words in host order: they can be read
  // where they are to stay and written from where they were worked on.
  static constexpr bool kWords = Bytes == 2;
  using TLane = std::conditional_t<Bytes == 2, int16_t, int32_t>;

  static TLane Load(const unsigned char* P) { return static_cast<TLane>(samplecodec::LoadSample<Bytes>(P)); }
  static void Store(unsigned char* P, int64_t V) { samplecodec::StoreSample<Bytes>(P, V); }

  // Stored and Values may be the same place for 16-bit samples.
  static void Decode(const unsigned char* Stored, TLane* Values, int64_t Count) {
    if constexpr (kWords) {
      if (static_cast<const void*>(Stored) != Values) std::memcpy(Values, Stored, static_cast<size_t>(Count) * 2);
      samplecodec::HostWords16(Values, Count);
    } else {
      samplecodec::Decode<Bytes>(Stored, Values, Count);
    }
  }
  static void Encode(const TLane* Values, unsigned char* Stored, int64_t Count) {
    if constexpr (kWords) {
      for (int64_t K = 0; K < Count; ++K) Store(Stored + 2 * K, Values[K]);
    } else {
      samplecodec::Encode<Bytes>(Values, Stored, Count);
    }
  }
  static void DecodeStereo(const unsigned char* Stored, TLane* Left, TLane* Right, int64_t Frames) {
    if constexpr (kWords) {
      for (int64_t J = 0; J < Frames; ++J) {
        Left[J] = Load(Stored + 4 * J);
        Right[J] = Load(Stored + 4 * J + 2);
      }
    } else {
      samplecodec::DecodeStereo<Bytes>(Stored, Left, Right, Frames);
    }
  }
  static void EncodeStereo(const TLane* Left, const TLane* Right, unsigned char* Stored, int64_t Frames) {
    if constexpr (kWords) {
      for (int64_t J = 0; J < Frames; ++J) {
        Store(Stored + 4 * J, Left[J]);
        Store(Stored + 4 * J + 2, Right[J]);
      }
    } else {
      samplecodec::EncodeStereo<Bytes>(Left, Right, Stored, Frames);
    }
  }
};

// IEEE float samples of 32 (float) and 64 bits (double), full scale 1.0,
// moved as they are stored, non-numbers and negative zeros included.
template <class TFloat>
struct TFloatLanes {
  static_assert(std::is_same_v<TFloat, float> || std::is_same_v<TFloat, double>);
  static constexpr int kBytes = sizeof(TFloat);
  static constexpr bool kFloat = true;
  static constexpr bool kWords = false;
  using TLane = TFloat;

  // False for NaN and the infinities.
  static bool IsNumber(TFloat V) { return std::fabs(V) <= std::numeric_limits<TFloat>::max(); }

  static TLane Load(const unsigned char* P) {
    TFloat V;
    samplecodec::LoadFloats(P, &V, 1);
    return V;
  }
  static void Store(unsigned char* P, long double V) {
    const auto F = static_cast<TFloat>(V);
    samplecodec::StoreFloats(P, &F, 1);
  }
  static void Decode(const unsigned char* Stored, TLane* Values, int64_t Count) {
    samplecodec::LoadFloats(Stored, Values, Count);
  }
  static void Encode(const TLane* Values, unsigned char* Stored, int64_t Count) {
    samplecodec::StoreFloats(Stored, Values, Count);
  }
  static void DecodeStereo(const unsigned char* Stored, TLane* Left, TLane* Right, int64_t Frames) {
    for (int64_t J = 0; J < Frames; ++J) {
      Left[J] = Load(Stored + 2 * kBytes * J);
      Right[J] = Load(Stored + 2 * kBytes * J + kBytes);
    }
  }
  static void EncodeStereo(const TLane* Left, const TLane* Right, unsigned char* Stored, int64_t Frames) {
    for (int64_t J = 0; J < Frames; ++J) {
      samplecodec::StoreFloats(Stored + 2 * kBytes * J, Left + J, 1);
      samplecodec::StoreFloats(Stored + 2 * kBytes * J + kBytes, Right + J, 1);
    }
  }
};

// Calls Visit with the lane traits of Form (a value of TIntLanes<Bytes> or
// TFloatLanes<TFloat>) and returns true; returns false without calling it
// when Form is none of the six forms. The choice is made once per call, so
// a caller chooses once per block or per file, never per sample.
template <class TVisit>
bool VisitSampleForm(TSampleForm Form, TVisit&& Visit) {
  if (Form.Kind == TSampleKind::Integer) {
    switch (Form.Bytes) {
      case 1: std::forward<TVisit>(Visit)(TIntLanes<1>{}); return true;
      case 2: std::forward<TVisit>(Visit)(TIntLanes<2>{}); return true;
      case 3: std::forward<TVisit>(Visit)(TIntLanes<3>{}); return true;
      case 4: std::forward<TVisit>(Visit)(TIntLanes<4>{}); return true;
      default: return false;
    }
  }
  switch (Form.Bytes) {
    case 4: std::forward<TVisit>(Visit)(TFloatLanes<float>{}); return true;
    case 8: std::forward<TVisit>(Visit)(TFloatLanes<double>{}); return true;
    default: return false;
  }
}
