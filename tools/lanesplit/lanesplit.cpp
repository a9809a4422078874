// SPDX-License-Identifier: Apache-2.0
#include <iostream>

#include "LanesplitApp.h"

int main(int argc, char** argv) { return LanesplitMain(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr); }
