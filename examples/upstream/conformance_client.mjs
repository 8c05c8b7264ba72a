// The client side of the MCP conformance suite's client scenarios: the official MCP client,
// pinned to protocol 2026-07-28, does what the scenario named by MCP_CONFORMANCE_SCENARIO asks of
// the server at <url>. The suite starts its own test server and runs this program with that
// server's URL (tests/conformance/through_serve.py puts the enforcement point between them).
//
//   MCP_CONFORMANCE_SCENARIO=<scenario> [MCP_CONFORMANCE_CONTEXT=<json>] node conformance_client.mjs <url>
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const scenario = process.env.MCP_CONFORMANCE_SCENARIO;
const url = process.argv[2];
const context = JSON.parse(process.env.MCP_CONFORMANCE_CONTEXT ?? '{}');

async function toolsCall(client) {
  const { tools } = await client.listTools();
  if (!tools.some((t) => t.name === 'add_numbers')) throw new Error('no add_numbers tool listed');
  await client.callTool({ name: 'add_numbers', arguments: { a: 5, b: 3 } });
}

// Sends every request kind that carries Mcp-Method, and Mcp-Name where the method has one.
async function standardHeaders(client) {
  const { tools } = await client.listTools();
  for (const tool of tools) await client.callTool({ name: tool.name, arguments: {} });
  const { resources } = await client.listResources();
  for (const resource of resources) await client.readResource({ uri: resource.uri });
  const { prompts } = await client.listPrompts();
  for (const prompt of prompts) await client.getPrompt({ name: prompt.name });
}

async function requestMetadata(client) {
  await client.listTools();
  await client.callTool({ name: 'any_tool', arguments: {} });
}

// The client mirrors x-mcp-header parameters into Mcp-Param headers from the listed schemas.
async function customHeaders(client) {
  await client.listTools();
  for (const call of context.toolCalls ?? []) {
    await client.callTool({ name: call.name, arguments: call.arguments });
  }
}

const scenarios = {
  tools_call: toolsCall,
  'http-standard-headers': standardHeaders,
  'request-metadata': requestMetadata,
  'http-custom-headers': customHeaders
};

const run = scenarios[scenario];
if (!run || !url) {
  console.error(`usage: MCP_CONFORMANCE_SCENARIO=<${Object.keys(scenarios).join('|')}> node conformance_client.mjs <url>`);
  process.exit(2);
}
const client = new Client(
  { name: 'quorvane-conformance', version: '0.1.0' },
  { versionNegotiation: { mode: { pin: '2026-07-28' } } }
);
try {
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  await run(client);
  await client.close();
  process.exit(0);
} catch (err) {
  console.error(`${scenario}: ${err?.stack ?? err}`);
  process.exit(1);
}
