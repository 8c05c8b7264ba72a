#pragma once
// Shared pieces of the enforcement point's tests (the qv_pep_test_support library): a log
// capture, a polling wait, the hand that moves the server clock, a scripted engine, a small
// upstream MCP server, a driver for the curl command line client, a raw TCP connection, h2c
// frames written by hand, a small h2c client, and an enforcement point run on a thread.
#include "pep/tests/support/capture.h"
#include "pep/tests/support/curl.h"
#include "pep/tests/support/eventually.h"
#include "pep/tests/support/h2_client.h"
#include "pep/tests/support/raw_connection.h"
#include "pep/tests/support/raw_h2.h"
#include "pep/tests/support/running_pep.h"
#include "pep/tests/support/scripted_runtime.h"
#include "pep/tests/support/test_clock.h"
#include "pep/tests/support/test_upstream.h"
