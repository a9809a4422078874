// SPDX-License-Identifier: Apache-2.0
// makesignal: writes a 16-bit stereo 44.1 kHz WAVE file with a music-like
// signal — tones under a slowly changing envelope, loud and quiet passages,
// a noise floor — for the example run and the benchmark.
//
//   makesignal FILE SECONDS [SEED]
//   makesignal FILE --bytes N [SEED]     (data size rounded down to frames)
//
// A recording whose sizes do not fit a 32-bit RIFF header (4 GiB of data or
// more) is written in the RF64 layout, with its sizes in a ds64 chunk.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void PutU32(unsigned char* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = static_cast<unsigned char>(V >> (8 * I));
}
void PutU64(unsigned char* P, uint64_t V) {
  for (int I = 0; I < 8; ++I) P[I] = static_cast<unsigned char>(V >> (8 * I));
}
void PutU16(unsigned char* P, uint16_t V) {
  P[0] = static_cast<unsigned char>(V);
  P[1] = static_cast<unsigned char>(V >> 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: makesignal FILE SECONDS [SEED] | makesignal FILE --bytes N [SEED]\n");
    return 2;
  }
  const uint32_t Rate = 44100;
  const int Channels = 2;
  int SeedArg = 3;
  uint64_t Frames;
  if (std::strcmp(argv[2], "--bytes") == 0 && argc >= 4) {
    Frames = std::strtoull(argv[3], nullptr, 10) / (2 * Channels);
    SeedArg = 4;
  } else {
    Frames = static_cast<uint64_t>(std::strtod(argv[2], nullptr) * Rate);
  }
  uint32_t Seed = argc > SeedArg ? static_cast<uint32_t>(std::strtoul(argv[SeedArg], nullptr, 10)) : 1;
  const uint64_t DataBytes = Frames * 2 * Channels;
  const bool Wide = 36 + DataBytes > 0xFFFFFFFEu;

  FILE* Out = std::fopen(argv[1], "wb");
  if (Out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  unsigned char H[80];
  unsigned char* P = H;
  if (Wide) {
    std::memcpy(P, "RF64", 4);
    PutU32(P + 4, 0xFFFFFFFFu);
    std::memcpy(P + 8, "WAVEds64", 8);
    PutU32(P + 16, 28);
    PutU64(P + 20, 72 + DataBytes);
    PutU64(P + 28, DataBytes);
    PutU64(P + 36, Frames);
    PutU32(P + 44, 0);
    P += 48;
  } else {
    std::memcpy(P, "RIFF", 4);
    PutU32(P + 4, static_cast<uint32_t>(36 + DataBytes));
    std::memcpy(P + 8, "WAVE", 4);
    P += 12;
  }
  std::memcpy(P, "fmt ", 4);
  PutU32(P + 4, 16);
  PutU16(P + 8, 1);
  PutU16(P + 10, Channels);
  PutU32(P + 12, Rate);
  PutU32(P + 16, Rate * 2 * Channels);
  PutU16(P + 20, 2 * Channels);
  PutU16(P + 22, 16);
  std::memcpy(P + 24, "data", 4);
  PutU32(P + 28, Wide ? 0xFFFFFFFFu : static_cast<uint32_t>(DataBytes));
  P += 32;
  std::fwrite(H, 1, static_cast<size_t>(P - H), Out);

  // Tones of a few "notes" that change every half second; the envelope
  // swells and fades over seconds, with quiet passages in between.
  std::vector<unsigned char> Block;
  Block.reserve(1 << 20);
  uint32_t Noise = Seed * 2654435761u + 1;
  const double TwoPi = 6.283185307179586;
  double Phase[3] = {0, 0, 0};
  const double Notes[] = {220.0, 246.94, 261.63, 293.66, 329.63, 392.0, 440.0, 523.25};
  for (uint64_t F = 0; F < Frames; ++F) {
    double T = static_cast<double>(F) / Rate;
    uint64_t Step = F / (Rate / 2);
    double Env = 0.5 + 0.45 * std::sin(TwoPi * T / (7.0 + Seed % 5));
    if (Step % 6 == 4) Env *= 0.02;  // a quiet half second in every three
    double Freq[3] = {Notes[(Step * 3 + Seed) % 8], Notes[(Step * 5 + 2) % 8] * 1.5, Notes[(Step + 4) % 8] / 2};
    double S = 0;
    for (int K = 0; K < 3; ++K) {
      Phase[K] += TwoPi * Freq[K] / Rate;
      if (Phase[K] > TwoPi) Phase[K] -= TwoPi;
      S += std::sin(Phase[K]) / (K + 1.5);
    }
    for (int C = 0; C < Channels; ++C) {
      Noise = Noise * 1664525u + 1013904223u;
      double Floor = (static_cast<int>(Noise >> 22) - 512) * 0.35;  // about -50 dB
      double Pan = C == 0 ? 1.0 : 0.8;
      long V = std::lround(S * Env * Pan * 24000.0 + Floor);
      if (V > 32767) V = 32767;
      if (V < -32768) V = -32768;
      Block.push_back(static_cast<unsigned char>(V & 0xFF));
      Block.push_back(static_cast<unsigned char>((V >> 8) & 0xFF));
    }
    if (Block.size() >= (1 << 20)) {
      std::fwrite(Block.data(), 1, Block.size(), Out);
      Block.clear();
    }
  }
  std::fwrite(Block.data(), 1, Block.size(), Out);
  if (std::fclose(Out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
