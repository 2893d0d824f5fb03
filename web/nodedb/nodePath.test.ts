import { describe, expect, it } from 'vitest'
import {
  createDataroomPath,
  createPath,
  getDataroomName,
  getFileExtension,
  getFileOrFolderName,
  getParentDirectory,
  isDataroomPath,
  isValidNodeName,
  normalizePosixPath,
} from './nodePath'

describe('normalizePosixPath', () => {
  it.each([
    ['/Room/A/b.txt', '/Room/A/b.txt'],
    ['\\Room\\A\\b.txt', '/Room/A/b.txt'],
    ['//Room///A', '/Room/A'],
    ['/Room/./A/', '/Room/A/'],
    ['/Room/A/../B', '/Room/B'],
    ['/..', '/'],
    ['../a', '../a'],
    ['a/..', '.'],
    ['/', '/'],
    ['Room/A', 'Room/A'],
  ])('%s → %s', (input, expected) => {
    expect(normalizePosixPath(input)).toBe(expected)
  })

  it('refuses an empty path', () => {
    expect(() => normalizePosixPath('')).toThrow('Input path is empty')
    expect(() => normalizePosixPath(undefined as unknown as string)).toThrow('Input path is empty')
  })
})

describe('path parts', () => {
  it.each([
    // path, parent, name, is a data-room path
    ['/Room', '/', 'Room', true],
    ['/', '/', '', true],
    ['/Room/A', '/Room', 'A', false],
    ['/Room/A/', '/Room', 'A', false],
    ['Room', '.', 'Room', false],
    ['Room/A/b.txt', 'Room/A', 'b.txt', false],
  ])('%s: parent %s, name %s, data room %s', (path, parent, name, dataroom) => {
    expect(getParentDirectory(path)).toBe(parent)
    expect(getFileOrFolderName(path)).toBe(name)
    expect(isDataroomPath(path)).toBe(dataroom)
  })

  it('names the data room by the first segment', () => {
    expect(getDataroomName('/Room/A/b.txt')).toBe('Room')
    expect(getDataroomName('Room')).toBe('Room')
    expect(() => getDataroomName('/')).toThrow('Path is not a dataroom path')
  })

  it.each([
    ['/Room', 'A', '/Room/A'],
    ['/Room/', 'A', '/Room/A'],
    ['\\Room', 'A', '/Room/A'],
    ['Room', 'A', 'Room/A'],
    ['/', 'Room', '/Room'],
  ])('createPath(%s, %s) → %s', (dir, name, expected) => {
    expect(createPath(dir, name)).toBe(expected)
  })

  it('builds a data-room path from its name', () => {
    expect(createDataroomPath('Room')).toBe('/Room')
  })

  it.each([
    ['report.PDF', 'pdf'],
    ['archive.tar.gz', 'gz'],
    ['trailing.', ''],
    ['.hidden', 'hidden'],
    ['README', 'unknown'],
  ])('getFileExtension(%s) → %s', (name, ext) => {
    expect(getFileExtension(name)).toBe(ext)
  })
})

describe('isValidNodeName', () => {
  it.each([
    ['a.txt', true],
    ['  spaced  ', true],
    ['Ünïcødé 名前', true],
    ['', false],
    ['.', false],
    ['..', false],
    ['a/b', false],
    ['a\\b', false],
    ['nul\u0000', false],
    ['tab\there', false],
    ['del\u007f', false],
    ['c1\u0085', false],
  ])('%j → %s', (name, valid) => {
    expect(isValidNodeName(name)).toBe(valid)
  })
})
