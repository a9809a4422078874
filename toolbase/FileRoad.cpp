// SPDX-License-Identifier: Apache-2.0
#include "FileRoad.h"

#include "CarriedMetadata.h"

// Defaulted here, where TCarriedMetadata is complete, so the unique_ptr member can be destroyed.
TFileState::TFileState() = default;
TFileState::~TFileState() = default;
