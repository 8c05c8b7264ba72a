// Interop check: the official MCP client, pinned to protocol 2026-07-28 (so every request carries
// the MCP-Protocol-Version, Mcp-Method and Mcp-Name headers), talks to the example upstream
// through the enforcement point.
//
//   node interop_test.mjs <enforcement point URL> [--direct]
//
// Exits 0 when every check holds; prints one line per check. With --direct the URL is the
// upstream itself and the forbidden call is expected to succeed (a check of the client set-up).
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const url = process.argv[2];
const direct = process.argv.includes('--direct');
if (!url) {
  console.error('usage: node interop_test.mjs <url> [--direct]');
  process.exit(2);
}

const FAIL_CLOSED = 'authorization unavailable — action blocked (fail-closed)';
let failures = 0;
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
  if (!ok) failures += 1;
}

// Records what goes over the wire, so the test can see the headers the client sent.
const sent = [];
async function recordingFetch(input, init) {
  const headers = new Headers(init?.headers);
  let method;
  try {
    method = JSON.parse(init?.body ?? 'null')?.method;
  } catch {
    method = undefined;
  }
  sent.push({ method, headers });
  return fetch(input, init);
}

const client = new Client(
  { name: 'quorvane-interop', version: '0.1.0' },
  { versionNegotiation: { mode: { pin: '2026-07-28' } } }
);
const transport = new StreamableHTTPClientTransport(new URL(url), { fetch: recordingFetch });

try {
  await client.connect(transport);
  check('connect', true, `protocol ${client.getNegotiatedProtocolVersion()}, era ${client.getProtocolEra()}`);
  check('protocol 2026-07-28', client.getNegotiatedProtocolVersion() === '2026-07-28');

  const tools = await client.listTools();
  const names = tools.tools.map((t) => t.name).sort();
  check('tools/list relayed', JSON.stringify(names) === '["add","delete_file","echo","forecast"]', names.join(','));

  const echoed = await client.callTool({ name: 'echo', arguments: { text: 'hello through the gate' } });
  check(
    'permitted tools/call answered by the upstream',
    !echoed.isError && echoed.content?.[0]?.text === 'hello through the gate',
    JSON.stringify(echoed.content)
  );
  const callHeaders = sent.filter((s) => s.method === 'tools/call').at(-1)?.headers;
  check(
    'tools/call carried the 2026-07-28 headers',
    callHeaders?.get('mcp-protocol-version') === '2026-07-28' &&
      callHeaders?.get('mcp-method') === 'tools/call' &&
      callHeaders?.get('mcp-name') === 'echo',
    callHeaders ? [...callHeaders].filter(([k]) => k.startsWith('mcp-')).map(([k, v]) => `${k}=${v}`).join(' ') : 'none'
  );

  const sum = await client.callTool({ name: 'add', arguments: { a: 2, b: 3 } });
  check('second permitted tool', sum.structuredContent?.sum === 5, JSON.stringify(sum.structuredContent));

  // Values the policy engine cannot hold as they are: a fraction, a null and an integer beyond
  // 64 bits. The call is still decided and relayed.
  const half = await client.callTool({ name: 'add', arguments: { a: 0.5, b: 0.25 } });
  check('fraction in the arguments', half.structuredContent?.sum === 0.75, JSON.stringify(half.structuredContent ?? half));
  const nulled = await client.callTool({ name: 'echo', arguments: { text: 'with a null', note: null } });
  check('null in the arguments', !nulled.isError && nulled.content?.[0]?.text === 'with a null', JSON.stringify(nulled.content));
  const big = await client.callTool({ name: 'add', arguments: { a: 2 ** 63, b: 0 } });
  check('2^63 in the arguments', big.structuredContent?.sum === 2 ** 63, JSON.stringify(big.structuredContent ?? big));

  // examples/policies/forbid-add-fraction.json forbids add when a is 1.25.
  let fraction;
  try {
    fraction = { result: await client.callTool({ name: 'add', arguments: { a: 1.25, b: 1 } }) };
  } catch (err) {
    fraction = { error: err };
  }
  if (direct) {
    check('add(1.25, 1) answered directly', fraction.result?.structuredContent?.sum === 2.25);
  } else {
    const e = fraction.error;
    check(
      'policy on a fractional argument holds: add(1.25, 1) refused with -32001',
      e?.code === -32001 && !e.message.includes(FAIL_CLOSED),
      e ? `code ${e.code}: ${e.message}` : `unexpected result ${JSON.stringify(fraction.result)}`
    );
  }

  // forecast's region travels in the body and, mirrored by the client, as Mcp-Param-Region; the
  // upstream refuses the call when the header does not arrive.
  const weather = await client.callTool({ name: 'forecast', arguments: { region: 'eu-west' } });
  const forecastHeaders = sent.filter((s) => s.method === 'tools/call').at(-1)?.headers;
  check('client sent Mcp-Param-Region', forecastHeaders?.get('mcp-param-region') === 'eu-west');
  check(
    'x-mcp-header tool answered by the upstream',
    !weather.isError && weather.content?.[0]?.text === 'sunny in eu-west',
    JSON.stringify(weather.content)
  );

  let refusal;
  try {
    const r = await client.callTool({ name: 'delete_file', arguments: { path: '/etc/passwd' } });
    refusal = { result: r };
  } catch (err) {
    refusal = { error: err };
  }
  if (direct) {
    check('forbidden tool reachable directly', refusal.result && !refusal.result.isError);
  } else {
    const e = refusal.error;
    check(
      'forbidden tools/call refused with -32001',
      e !== undefined && e.code === -32001 && typeof e.message === 'string' && e.message.length > 0 &&
        !e.message.includes(FAIL_CLOSED),
      e ? `code ${e.code}: ${e.message}` : `unexpected result ${JSON.stringify(refusal.result)}`
    );
  }
} catch (err) {
  check('session', false, err?.stack ?? String(err));
} finally {
  await client.close().catch(() => {});
}

// A client without the 2026-07-28 mode connects with the 2025 handshake (relayed unchanged), but
// its tools/call lacks the 2026-07-28 headers and is refused by the enforcement point.
if (!direct) {
  const legacy = new Client({ name: 'quorvane-interop-legacy', version: '0.1.0' });
  try {
    await legacy.connect(new StreamableHTTPClientTransport(new URL(url)));
    check('legacy connect relayed', legacy.getProtocolEra() === 'legacy', legacy.getNegotiatedProtocolVersion());
    let error;
    try {
      await legacy.callTool({ name: 'echo', arguments: { text: 'old client' } });
    } catch (err) {
      error = err;
    }
    // The refusal comes with HTTP status 400, which the legacy transport reports as an HTTP
    // error carrying the JSON-RPC reply.
    const refused = error?.code === -32022 || /"code":-32022[,}]/.test(error?.message ?? '');
    check('legacy tools/call refused with -32022', refused, error ? `${error.code}: ${error.message}` : 'not refused');
  } catch (err) {
    check('legacy session', false, err?.stack ?? String(err));
  } finally {
    await legacy.close().catch(() => {});
  }
}

process.exit(failures === 0 ? 0 : 1);
