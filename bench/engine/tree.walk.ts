// The plain GraphQL walk of one folder's subtree for bench/engine/tree-during-pass, in a
// process of its own (as the program is): prints {"ms", "graphql"} of each of `rounds`
// walks, one JSON line each, `in flight` listings of a level at a time.
//   tree.walk.ts <server url> <CA file> <control url> <user> <rounds> <in flight> <folder path>

/// <reference types="node" />
import { readFile } from 'node:fs/promises'
import { connectGraphql, folderTree, plainWalk } from './graphqlWalk'

const [url, caFile, controlUrl, user, rounds, inFlight, folder] = process.argv.slice(2).filter((arg) => arg !== '--')
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const fake: any = await import('../../tests/fake-server/dist/index.js')
const caPem = await readFile(caFile, 'utf8')
const control = fake.createControlClient({ url: controlUrl, ca: caPem })
const token = (await control.createToken(user)).access_token as string
const connection = await connectGraphql({ url, caPem, token })
const { childFolders } = folderTree(await control.model())
const tree = { roots: [(await control.find(folder)).id as string], childFolders }
for (let i = 0; i < Number(rounds); i++) console.log(JSON.stringify(await plainWalk(connection, tree, Number(inFlight))))
connection.close()
process.exit(0)
