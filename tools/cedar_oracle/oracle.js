#!/usr/bin/env node
// Reference answers for the differential test of our Cedar engine.
//
// Reads one JSON case per line on stdin and writes one JSON answer per line on stdout, in order.
// Run with `node --no-turbo-inlining oracle.js` (long runs crash inside V8 without it).
//
// Case kinds (field "op", default "authorize"):
//   authorize: {policies: text, entities: [...], schema?: json|text,
//               requests: [{principal, action, resource, context}]}
//     -> {results: [{decision: "allow"|"deny", reason: [ids], errors: [ids]} | {failure: true}]}
//   entities:  {entities: [...], schema?: json|text} -> {ok: bool}
//   context:   {context: json} -> {ok: bool}
//   schema:    {schema: json|text} -> {ok: bool}
// A case that cannot be read at all answers {bad: message}. Policy ids are policy0, policy1, ...
// in text order; reason and errors are sorted so that callers can compare them as sets.
// CEDAR_ORACLE_DETAIL=1 adds the engine's messages to failures ("detail"), for debugging.
'use strict';

const cedar = require('@cedar-policy/cedar-wasm/nodejs');
const readline = require('readline');

// Pre-parsed policy sets and schemas live in the engine until replaced, so a fixed number of
// ids is reused: a long run does not grow without bound.
function makeCache(prefix, slots, preparse) {
  const byKey = new Map();  // key -> id
  const keyOf = new Array(slots);
  let next = 0;
  return (key, value) => {
    const known = byKey.get(key);
    if (known !== undefined) return known;
    const slot = next++ % slots;
    const id = prefix + slot;
    if (keyOf[slot] !== undefined) byKey.delete(keyOf[slot]);
    keyOf[slot] = undefined;
    if (preparse(id, value).type !== 'success') return null;
    keyOf[slot] = key;
    byKey.set(key, id);
    return id;
  };
}

const detail = process.env.CEDAR_ORACLE_DETAIL === '1';
const policyCache = makeCache('p', 64, (id, text) => cedar.preparsePolicySet(id, {staticPolicies: text}));
const schemaCache = makeCache('s', 16, (id, schema) => cedar.preparseSchema(id, schema));

function preparsedPolicies(text) {
  return policyCache(text, text);
}

function preparsedSchema(schema) {
  return schemaCache(typeof schema === 'string' ? schema : JSON.stringify(schema), schema);
}

function authorize(c) {
  const pid = preparsedPolicies(c.policies);
  if (pid === null) return {policyParseFailure: true};
  let schemaName;
  if (c.schema !== undefined && c.schema !== null) {
    schemaName = preparsedSchema(c.schema);
    if (schemaName === null) return {schemaFailure: true};
  }
  const results = [];
  for (const q of c.requests) {
    const call = {
      principal: q.principal,
      action: q.action,
      resource: q.resource,
      context: q.context === undefined ? {} : q.context,
      preparsedPolicySetId: pid,
      entities: c.entities,
      validateRequest: false,
    };
    if (schemaName !== undefined) call.preparsedSchemaName = schemaName;
    const a = cedar.statefulIsAuthorized(call);
    if (a.type !== 'success') {
      // Messages only on request, for debugging: callers compare the failure itself.
      results.push(detail ? {failure: true, detail: a.errors.map((e) => e.message)} : {failure: true});
      continue;
    }
    const d = a.response.diagnostics;
    results.push({
      decision: a.response.decision,
      reason: [...d.reason].sort(),
      errors: [...new Set(d.errors.map((e) => e.policyId))].sort(),
    });
  }
  return {results};
}

function answer(c) {
  switch (c.op || 'authorize') {
    case 'authorize':
      return authorize(c);
    case 'entities': {
      const call = {entities: c.entities};
      if (c.schema !== undefined && c.schema !== null) call.schema = c.schema;
      const r = cedar.checkParseEntities(call);
      if (r.type === 'success') return {ok: true};
      return detail ? {ok: false, detail: r.errors.map((e) => e.message)} : {ok: false};
    }
    case 'schema': {
      const r = cedar.checkParseSchema(c.schema);
      if (r.type === 'success') return {ok: true};
      return detail ? {ok: false, detail: r.errors.map((e) => e.message)} : {ok: false};
    }
    case 'context':
      return {ok: cedar.checkParseContext({context: c.context}).type === 'success'};
    default:
      return {bad: 'unknown op'};
  }
}

const rl = readline.createInterface({input: process.stdin, crlfDelay: Infinity});
rl.on('line', (line) => {
  if (line.trim() === '') return;
  let out;
  try {
    out = answer(JSON.parse(line));
  } catch (e) {
    out = {bad: String(e && e.message ? e.message : e)};
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
