// Result codes are defined from lists, one a header, of X(NAME, VALUE): the
// header of the code that returns them expands its list with
// VARNEL_DEFINE_RESULT_CODE, and the host's table of their meanings expands
// every list again (plugin/result_code_list.h) to check that each code it
// defines has its meaning.
#pragma once

#define VARNEL_DEFINE_RESULT_CODE(name, value) constexpr int name = value;
