// SPDX-License-Identifier: Apache-2.0
#include <iostream>

#include "GainfluxApp.h"

int main(int argc, char** argv) { return GainfluxMain(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr); }
