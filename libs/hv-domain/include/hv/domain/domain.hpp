#pragma once
// Everything hv-domain offers.

#include <hv/domain/catalog.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/enums.hpp>
#include <hv/domain/error.hpp>
#include <hv/domain/fhir.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/records.hpp>
#include <hv/domain/search.hpp>
#include <hv/domain/staff.hpp>
#include <hv/domain/validation.hpp>
