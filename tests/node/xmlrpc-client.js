// The npm xmlrpc client against the service: node xmlrpc-client.js HOST PORT.
// First against a listener of its own, to pin down what the client sends for
// text with "&", "<" or ">" (the service passes text through unchanged, so that
// is what the application receives, as the README says); then the calls a page
// makes, against the real daemon.
'use strict';
const assert = require('node:assert/strict');
const http = require('node:http');
const xmlrpc = require('xmlrpc');

const [host, port] = process.argv.slice(2);

function call(client, method, params) {
  return new Promise((resolve, reject) => {
    client.methodCall(method, params, (error, value) => (error ? reject(error) : resolve(value)));
  });
}

async function sentBody(params) {
  let body = '';
  const server = http.createServer((request, response) => {
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      response.writeHead(200, { 'Content-Type': 'text/xml' });
      response.end('<?xml version="1.0"?><methodResponse><params><param><value><string>ok</string>' +
        '</value></param></params></methodResponse>');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const client = xmlrpc.createClient({ host: '127.0.0.1', port: server.address().port, path: '/vpn' });
    await call(client, 'connect', params);
    return body;
  } finally {
    server.close();
  }
}

(async () => {
  const body = await sentBody(['a&b', 'c<d', 'e>f']);
  assert.match(body, /^<\?xml version="1.0"\?>/, 'the declaration the service requires');
  assert.match(body, /<string><!\[CDATA\[a&b\]\]><\/string>/, 'text with & goes as a CDATA section');
  assert.match(body, /<string><!\[CDATA\[c<d\]\]><\/string>/, 'text with < goes as a CDATA section');
  assert.match(body, /<string>e&gt;f<\/string>/, '> is escaped');

  const client = xmlrpc.createClient({ host, port: Number(port), path: '/vpn' });
  const results = {
    clientOS: await call(client, 'clientOS', []),
    connect: await call(client, 'connect', ['vpn.example.net', 443, 443]),
    refused: await call(client, 'connect', ['vpn.invalid', 443, 443]),
    connectionTime: await call(client, 'connectionTime', []),
  };
  assert.equal(results.clientOS, 'Mac OS 0.0.0');
  assert.equal(results.connect, 'connecting');
  assert.equal(results.refused, 'invalid server');
  assert.equal(typeof results.connectionTime, 'number');
  console.log('npm xmlrpc:', JSON.stringify(results));
})().catch((error) => {
  console.error('FAIL:', error);
  process.exit(1);
});
