import { beforeEach, describe, expect, it } from 'vitest'
import { forgetKnownValues, redactData, redactName, redactPath, redactText } from './redact'

beforeEach(() => forgetKnownValues())

// The tokens are the engine log's (nodedb/log); these are the native format's edge cases.
describe('path and name tokens (the native log format)', () => {
  it.each([
    // FNV-1a 64 reference values: "a" and "foobar".
    ['a', 'path#af63dc4c8601ec8c(depth=1)'],
    ['/foobar/', 'path#85944171f73967e8(depth=1)'],
    ['\\', '<empty>'],
  ])('redactPath(%j) = %s', (path, token) => {
    expect(redactPath(path)).toBe(token)
  })

  it('writes a path with backslashes and with slashes and a trailing slash alike', () => {
    const token = redactPath('\\Room\\Folder\\Sub\\Deeper\\file.txt')
    expect(token).toBe(redactPath('Room/Folder/Sub/Deeper/file.txt/'))
    expect(token).toMatch(/^path#[0-9a-f]{16}\(depth=5\)$/)
  })

  it('keeps inner runs of slashes and letter case', () => {
    expect(redactPath('/a//b/')).toMatch(/\(depth=3\)$/)
    expect(redactPath('/a//b/')).toBe(redactPath('a//b'))
    expect(redactPath('/a//b/')).not.toBe(redactPath('a/b'))
    expect(redactPath('Room/File.txt')).not.toBe(redactPath('room/file.txt'))
  })

  it('hashes names as they are, over their UTF-8 bytes', () => {
    expect(redactName('a')).toBe('name#af63dc4c8601ec8c')
    expect(redactName('a\\b')).not.toBe(redactName('a/b'))
    expect(redactName('Übersicht.pdf')).toMatch(/^name#[0-9a-f]{16}$/)
    expect(redactName('Übersicht.pdf')).not.toBe(redactName('Ubersicht.pdf'))
  })
})

describe('free texts', () => {
  it.each([
    ['Failed to open /home/u/Vaultbays Drive/Room/a b.txt', `Failed to open ${redactPath('/home/u/Vaultbays Drive/Room/a b.txt')}`],
    ['create_file "\\Room\\Plans\\draft.docx" refused', `create_file "${redactPath('\\Room\\Plans\\draft.docx')}" refused`],
    ['moved (/Room/x.txt, /Room/y.txt) twice', `moved (${redactPath('/Room/x.txt')}, ${redactPath('/Room/y.txt')}) twice`],
    ['path=C:\\Users\\me\\file.txt.', `path=${redactPath('C:\\Users\\me\\file.txt')}.`],
    // Server addresses and ordinary texts stay readable.
    ['GET https://server.example/api/2/user failed (HTTP 503)', 'GET https://server.example/api/2/user failed (HTTP 503)'],
    ['3 / 5 parts sent, 1/2 done', '3 / 5 parts sent, 1/2 done'],
    ['GraphQL error(s): file.not.found at moveContents', 'GraphQL error(s): file.not.found at moveContents'],
  ])('%j', (text, expected) => {
    expect(redactText(text)).toBe(expected)
  })

  it('replaces the paths and names that details named before, wherever they appear', () => {
    redactData({ name: 'Budget 2024.xlsx', parent: 'Finance/Reports' })
    expect(redactText('Upload of Budget 2024.xlsx into Finance/Reports failed')).toBe(
      `Upload of ${redactName('Budget 2024.xlsx')} into ${redactPath('Finance/Reports')} failed`,
    )
    // A remembered kit path inside a full local path: nothing of either stays readable.
    redactData({ path: '\\Secret Room\\plan.txt' })
    const out = redactText('could not open /home/u/Vaultbays Drive/Secret Room/plan.txt')
    expect(out).toBe(`could not open ${redactPath('/home/u/Vaultbays Drive')}${redactPath('\\Secret Room\\plan.txt')}`)
  })
})

describe('details', () => {
  it('turns paths and names into tokens by their key, and keeps the rest', () => {
    const out = redactData({
      path: '\\Room\\a.txt',
      newPath: '\\Room\\b.txt',
      parentFolder: '\\Room',
      name: 'a.txt',
      fileName: 'b.txt',
      fileId: 'f-1',
      taskId: '17',
      size: 2048,
      nested: { oldName: 'c.txt', items: [{ localPath: '/x/y' }] },
      message: 'rename of \\Room\\a.txt failed',
    })
    expect(out).toEqual({
      path: redactPath('\\Room\\a.txt'),
      newPath: redactPath('\\Room\\b.txt'),
      parentFolder: redactPath('\\Room'),
      name: redactName('a.txt'),
      fileName: redactName('b.txt'),
      fileId: 'f-1',
      taskId: '17',
      size: 2048,
      nested: { oldName: redactName('c.txt'), items: [{ localPath: redactPath('/x/y') }] },
      message: `rename of ${redactPath('\\Room\\a.txt')} failed`,
    })
  })
})
