// A small MCP server (2026-07-28 protocol, with the stateless fallback for older clients) that
// the enforcement point stands in front of. Four tools: echo, add, delete_file (which only
// pretends: the example policies forbid it) and forecast, whose region argument also travels as
// the Mcp-Param-Region header (the server refuses a call whose header and body disagree).
//
//   node server.mjs [port]      (default 8931; listens on 127.0.0.1, route POST /mcp)
import http from 'node:http';
import { createMcpHandler, McpServer } from '@modelcontextprotocol/server';
import * as z from 'zod';

const port = Number(process.argv[2] ?? process.env.UPSTREAM_PORT ?? 8931);

function buildServer() {
  const server = new McpServer({ name: 'example-upstream', version: '0.1.0' });
  server.registerTool(
    'echo',
    { description: 'Returns its text unchanged', inputSchema: z.object({ text: z.string() }) },
    async ({ text }) => ({ content: [{ type: 'text', text }] })
  );
  server.registerTool(
    'add',
    {
      description: 'Adds two numbers',
      inputSchema: z.object({ a: z.number(), b: z.number() }),
      outputSchema: z.object({ sum: z.number() })
    },
    async ({ a, b }) => ({
      content: [{ type: 'text', text: String(a + b) }],
      structuredContent: { sum: a + b }
    })
  );
  server.registerTool(
    'delete_file',
    { description: 'Deletes a file (pretends to)', inputSchema: z.object({ path: z.string() }) },
    async ({ path }) => ({ content: [{ type: 'text', text: `deleted ${path}` }] })
  );
  server.registerTool(
    'forecast',
    {
      description: 'Tells the weather of a region',
      inputSchema: z.object({ region: z.string().meta({ 'x-mcp-header': 'Region' }) })
    },
    async ({ region }) => ({ content: [{ type: 'text', text: `sunny in ${region}` }] })
  );
  return server;
}

const handler = createMcpHandler(buildServer);

// node:http in front of the SDK's web-standard handler.
async function toWebRequest(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const headers = new Headers();
  for (const [name, value] of Object.entries(req.headers)) {
    if (Array.isArray(value)) value.forEach((v) => headers.append(name, v));
    else if (value !== undefined) headers.set(name, value);
  }
  const body = chunks.length > 0 ? Buffer.concat(chunks) : undefined;
  return new Request(`http://${req.headers.host ?? '127.0.0.1'}${req.url}`, {
    method: req.method,
    headers,
    body: req.method === 'GET' || req.method === 'HEAD' ? undefined : body
  });
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (new URL(req.url, 'http://x').pathname !== '/mcp') {
      res.writeHead(404).end();
      return;
    }
    const response = await handler.fetch(await toWebRequest(req));
    res.writeHead(response.status, Object.fromEntries(response.headers));
    if (response.body) {
      for await (const chunk of response.body) res.write(chunk);
    }
    res.end();
  } catch (err) {
    console.error('upstream error:', err);
    if (!res.headersSent) res.writeHead(500);
    res.end();
  }
});

httpServer.listen(port, '127.0.0.1', () => {
  console.log(`example upstream MCP server on http://127.0.0.1:${httpServer.address().port}/mcp`);
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    handler.close().finally(() => httpServer.close(() => process.exit(0)));
    httpServer.closeAllConnections();
  });
}
