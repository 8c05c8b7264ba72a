#!/usr/bin/env node
// Times the official engine's statefulIsAuthorized on one request (pre-parsed policies, and
// the schema when given). Reads {policies, schema, entities, principal, action, resource, context,
// iterations} as JSON on stdin; prints {"median_ns": ...}.
'use strict';

const cedar = require('@cedar-policy/cedar-wasm/nodejs');

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const c = JSON.parse(input);
  if (cedar.preparsePolicySet('bench', {staticPolicies: c.policies}).type !== 'success') {
    throw new Error('policies do not parse');
  }
  // With a schema the official call also reads the context against the action's declaration,
  // which a tool name used as the action does not have; the schema is therefore optional.
  if (c.schema && cedar.preparseSchema('bench', c.schema).type !== 'success') {
    throw new Error('schema does not parse');
  }
  const call = {
    principal: c.principal,
    action: c.action,
    resource: c.resource,
    context: c.context,
    entities: c.entities,
    preparsedPolicySetId: 'bench',
    validateRequest: false,
  };
  if (c.schema) call.preparsedSchemaName = 'bench';
  const first = cedar.statefulIsAuthorized(call);
  if (first.type !== 'success') throw new Error(JSON.stringify(first.errors));
  const n = c.iterations || 20000;
  for (let i = 0; i < n / 10; ++i) cedar.statefulIsAuthorized(call);  // warm-up
  const times = new Array(n);
  for (let i = 0; i < n; ++i) {
    const t0 = process.hrtime.bigint();
    cedar.statefulIsAuthorized(call);
    times[i] = Number(process.hrtime.bigint() - t0);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(JSON.stringify({median_ns: times[Math.floor(n / 2)], decision: first.response.decision}) + '\n');
});
