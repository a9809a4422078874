// SPDX-License-Identifier: Apache-2.0
// ztSystem: start-up (the defaults of the program information, which
// ztProcess holds), the normalised argument list and padding helpers. The lowest layer of every program of the suite; it knows nothing
// of switches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ztProcess.h"

// Start-up of the unit: takes the raw argument vector, builds the normalised
// argument list, then assigns the eleven defaults of ztProcess().Info. Must
// run before any other code of the program; calling it again starts over
// (used by tests).
void ztStartUp(int argc, const char* const* argv);

// The name the program was started under: argv[0] as received, or the target
// of /proc/self/exe when argv[0] is missing or empty; at most 4095 bytes.
std::string InvocationName();
// The text of InvocationName after its last "/".
std::string InvocationBaseName();

// Builds the normalised argument list from the raw arguments kept by
// ztStartUp: clusters of short switches are split, nothing else is
// rewritten. A raw argument "--" ends the switches: it and every argument
// after it are kept as they are.
void SplitArguments();
// The same normalisation as a pure function of the raw arguments
// (program name excluded).
std::vector<std::string> NormaliseArguments(const std::vector<std::string>& Raw);
// Index in the normalised list of the raw "--" that ends the switches; 0
// when the arguments hold none. A "--" split off a cluster ("-x--") is
// not one.
int EndOfSwitches();
// Appends S to the normalised list.
void AddArgument(const std::string& S);

// A negative number given as a raw argument ("-16", "-0.5") is split like
// a cluster of short switches; a long switch that takes the next argument
// as its value takes it whole. When the normalised entry Index is the first
// piece of such an argument, Whole receives the raw argument and the result
// is the number of pieces that follow; otherwise 0 and Whole is left.
int NegativeNumberAt(int Index, std::string& Whole);

// Number of entries of the normalised list.
int ArgumentCount();
// Index 0: argv[0] as received; 1..ArgumentCount: the normalised entries;
// anything else: the empty string.
std::string Argument(int Index);

// S when it is Width long or longer, else (Width - length) Fill characters
// followed by S.
std::string PadLeft(const std::string& S, char Fill, int Width);
// Decimal form of Value (leading "-" when negative), padded with "0" to Width.
std::string ZeroPad(int Width, int64_t Value);
