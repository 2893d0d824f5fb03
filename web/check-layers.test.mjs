// @vitest-environment node
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { checkLayers } from './check-layers.mjs'

let root = ''

function tree(files) {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'layers-'))
  for (const [file, text] of Object.entries(files)) {
    fs.mkdirSync(path.join(root, path.dirname(file)), { recursive: true })
    fs.writeFileSync(path.join(root, file), text)
  }
  return checkLayers(root).map((v) => `${v.file}:${v.line}`)
}

afterEach(() => fs.rmSync(root, { recursive: true, force: true }))

// Every tree has the floors' lowest and highest modules, so a case only adds what it shows.
const base = { 'shell/bridge.ts': 'export const b = 1\n', 'app/main.ts': "import { b } from '../shell/bridge'\n" }

describe('checkLayers', () => {
  it.each([
    ['an import down a floor', { 'sync/a.ts': "import { x } from '../api/x'\n", 'api/x.ts': '' }, []],
    ['an import on the same floor', { 'ops/a.ts': "import { x } from '../transfer'\n", 'transfer/index.ts': '' }, []],
    ['an import up a floor', { 'telemetry/a.ts': "// why\nimport { s } from '../sync/native'\n", 'sync/native.ts': '' }, ['telemetry/a.ts:2']],
    ['a type-only import up', { 'config/a.ts': "import type { T } from '../main/uploads'\n", 'main/uploads.ts': '' }, ['config/a.ts:1']],
    ['a re-export and a dynamic import up', { 'sync/a.ts': "export { x } from '../auth'\nconst m = () => import('../main/m')\n", 'auth/index.ts': '', 'main/m.ts': '' }, ['sync/a.ts:1', 'sync/a.ts:2']],
    ['a .vue script up, at its line in the file', { 'api/A.vue': "<template>\n  <p />\n</template>\n<script setup lang=\"ts\">\nimport '../app/main'\n</script>\n" }, ['api/A.vue:5']],
    ['shell importing a foundation', { 'shell/os.ts': "import { useBaseUrlStore } from '../api'\n", 'api/index.ts': '' }, ['shell/os.ts:1']],
    ['shell importing the native sources outside the page', { 'shell/sql.ts': "import m from '../../src/migrations.inc?raw'\n" }, []],
    ['tests and their helpers reaching up', {
      'sync/a.test.ts': "import '../main/m'\n",
      'sync/testing/harness.ts': "import '../../app/main'\n",
      'ops/testing.ts': "import '../main/m'\n",
      'shell/sql.fake.ts': "import '../nodedb'\n",
      'main/m.ts': '', 'nodedb/index.ts': '',
    }, []],
    ['a test helper that production code imports', {
      'main/diagnostics.ts': "import { rows } from './testing/rows'\n",
      'main/testing/rows.ts': "import { start } from '../../app/main'\n",
    }, ['main/testing/rows.ts:1']],
    ['a folder with no floor, and an import of it', { 'extra/a.ts': '', 'api/b.ts': "import '../extra/a'\n" }, ['api/b.ts:1', 'extra/:0']],
  ])('%s', (_, files, expected) => {
    expect(tree({ ...base, ...files }).sort()).toEqual(expected)
  })
})
