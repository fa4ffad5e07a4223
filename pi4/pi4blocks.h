// Length of the stretch of starts one block of a long recording owns in the PI4 search: one
// setting for every program that searches long recordings a block at a time.
#pragma once

/// Own starts of one block, s: QL_PI4_BLOCK_S from the environment when it is a number from 60
/// to 10^7 (taken in whole seconds), else fallback_s.
double pi4_block_seconds(double fallback_s);
