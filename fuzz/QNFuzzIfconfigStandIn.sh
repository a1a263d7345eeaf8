#!/bin/sh
# Stands in for the interface helper in the fuzz tree: whatever the arguments,
# prints the file that the fuzz target wrote its input to.
exec cat "$QN_FUZZ_IFCONFIG_OUTPUT"
