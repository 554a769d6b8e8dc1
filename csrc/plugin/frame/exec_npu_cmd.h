// The invocation frame every operator ends with, and the one include an
// operator source needs: logging (zeb_log.h), vendor function lookup
// (search/find_op_path.h), argument conversion (arg_conversion.h), the declared
// vendor pairs (vendor_pairs.h) and the launch (launch.h).
#pragma once

#include <ATen/ATen.h>

#include "frame/arg_conversion.h"
#include "frame/launch.h"
#include "frame/vendor_pairs.h"
#include "frame/zeb_log.h"
#include "qeltrix/qeltrix.h"
#include "search/find_op_path.h"
