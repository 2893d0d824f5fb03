// A stand-in for the error-tracking and analytics services on loopback: it
// accepts Sentry envelopes (POST /api/<project>/envelope/) and analytics
// batches (POST of {api_key, events}) over HTTPS and records every request,
// parsed, for the test to read. It shares the server stand-in's TLS folder,
// so the program's one extra trusted authority covers both.
import https from 'node:https'
import { tlsInFolder } from '../fake-server/dist/tls.js'

function parseEnvelope(text) {
  const lines = text.split('\n').filter((line) => line !== '')
  const header = lines.length ? JSON.parse(lines[0]) : {}
  const items = []
  for (let i = 1; i + 1 < lines.length; i += 2) items.push({ header: JSON.parse(lines[i]), payload: JSON.parse(lines[i + 1]) })
  return { header, items }
}

function parseJson(text) {
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

/**
 * Starts the ingest on 127.0.0.1 with the certificate kept in `tlsDir`.
 * Answers { url, port, dsn(key, project), requests, envelopes(), batches(), clear(), stop() }.
 */
export async function startIngest({ tlsDir }) {
  const tls = tlsInFolder(tlsDir)
  const requests = []
  const server = https.createServer({ key: tls.keyPem, cert: tls.certPem }, (req, res) => {
    const chunks = []
    req.on('data', (chunk) => chunks.push(chunk))
    req.on('end', () => {
      const url = new URL(req.url, 'https://127.0.0.1')
      const body = Buffer.concat(chunks).toString('utf8')
      const entry = { at: Date.now(), method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body, kind: 'other' }
      let answer = { status: 404, body: '{}' }
      if (req.method === 'POST' && /^\/api\/\d+\/envelope\/?$/.test(url.pathname)) {
        entry.kind = 'envelope'
        entry.envelope = parseEnvelope(body)
        answer = { status: 200, body: JSON.stringify({ id: entry.envelope.header.event_id ?? null }) }
      } else if (req.method === 'POST') {
        const batch = parseJson(body)
        if (batch && typeof batch.api_key === 'string' && Array.isArray(batch.events)) {
          entry.kind = 'analytics'
          entry.batch = batch
          answer = { status: 200, body: JSON.stringify({ code: 200, events_ingested: batch.events.length, payload_size_bytes: body.length, server_upload_time: Date.now() }) }
        }
      }
      requests.push(entry)
      res.writeHead(answer.status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' })
      res.end(answer.body)
    })
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolve)
  })
  const { port } = server.address()
  const url = `https://127.0.0.1:${port}`
  return {
    url,
    port,
    requests,
    dsn: (key, project) => `https://${key}@127.0.0.1:${port}/${project}`,
    /** Envelope items of one SDK ("sentry.javascript.vue", "sentry.native" …), or all. */
    items: ({ sdk } = {}) =>
      requests
        .filter((r) => r.kind === 'envelope' && (!sdk || r.envelope.header.sdk?.name?.startsWith(sdk)))
        .flatMap((r) => r.envelope.items),
    batches: () => requests.filter((r) => r.kind === 'analytics').map((r) => r.batch),
    clear: () => {
      requests.length = 0
    },
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.()
        server.close(() => resolve())
      }),
  }
}
