// The plain GraphQL walk of bench/engine/listing, in a process of its own (as the
// program is): prints {"ms", "graphql"} of each of `rounds` walks, one JSON line each,
// `in flight` listings of a level at a time. With folder paths after them, it walks each
// of those folders alone instead (its pages only): {"ms"} per folder, one line each.
//   listing.walk.ts <server url> <CA file> <control url> <user> <rounds> <in flight> [<folder path>...]

/// <reference types="node" />
import { readFile } from 'node:fs/promises'
import { connectGraphql, folderTree, plainWalk } from './graphqlWalk'

const [url, caFile, controlUrl, user, rounds, inFlight, ...folders] = process.argv.slice(2).filter((arg) => arg !== '--')
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const fake: any = await import('../../tests/fake-server/dist/index.js')
const caPem = await readFile(caFile, 'utf8')
const control = fake.createControlClient({ url: controlUrl, ca: caPem })
const token = (await control.createToken(user)).access_token as string
const connection = await connectGraphql({ url, caPem, token })
if (folders.length > 0) {
  const sync = await import('../../web/sync')
  for (const folder of folders) {
    const { id } = await control.find(folder)
    const began = performance.now()
    await sync.fetchContent(id, sync.uncachedClient())
    console.log(JSON.stringify({ ms: performance.now() - began }))
  }
} else {
  const tree = folderTree(await control.model())
  for (let i = 0; i < Number(rounds); i++) console.log(JSON.stringify(await plainWalk(connection, tree, Number(inFlight))))
}
connection.close()
process.exit(0)
