// SPDX-License-Identifier: Apache-2.0
#include <iostream>

#include "ClarifonApp.h"

int main(int argc, char** argv) { return ClarifonMain(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr); }
