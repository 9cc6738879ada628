#pragma once
// The JSON core: strict pull reader, held values, writers, typed readers, form tables.

#include <hv/json/error.hpp>
#include <hv/json/fields.hpp>
#include <hv/json/form.hpp>
#include <hv/json/reader.hpp>
#include <hv/json/time.hpp>
#include <hv/json/value.hpp>
#include <hv/json/writer.hpp>
