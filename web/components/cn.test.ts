import { describe, expect, it } from 'vitest'
import { cn } from './cn'

describe('cn', () => {
  it.each([
    // A later class of the same property replaces the earlier one.
    [['px-3 py-2 text-grey-700', 'text-red'], 'px-3 py-2 text-red'],
    [['h-10 text-sm', 'h-8'], 'text-sm h-8'],
    [['bg-theme', 'bg-white'], 'bg-white'],
    [['rounded-md', 'rounded-full'], 'rounded-full'],
    [['shadow-sm', 'shadow-none'], 'shadow-none'],
    [['font-medium', 'font-bold'], 'font-bold'],
    [['[&_svg]:size-4', '[&_svg]:size-6'], '[&_svg]:size-6'],
    [['hover:bg-grey-100', 'hover:bg-red-50'], 'hover:bg-red-50'],
    // A whole property replaces its parts; a part after the whole refines it.
    [['px-3 py-2', 'p-0'], 'p-0'],
    [['p-0', 'px-3'], 'p-0 px-3'],
    [['px-3', 'pl-9'], 'px-3 pl-9'],
    [['w-10 h-10', 'size-4'], 'size-4'],
    // Different properties under one prefix do not clash.
    [['text-sm text-grey-700', 'text-center'], 'text-sm text-grey-700 text-center'],
    [['border border-grey-300', 'border-red'], 'border border-red'],
    [['border border-grey-300', 'border-2'], 'border-grey-300 border-2'],
    [['ring-1 ring-grey-300', 'ring-blue-400'], 'ring-1 ring-blue-400'],
    [['font-sans', 'font-bold'], 'font-sans font-bold'],
    [['flex', 'flex-col flex-1'], 'flex flex-col flex-1'],
    // Variants keep classes apart.
    [['bg-white', 'hover:bg-grey-100'], 'bg-white hover:bg-grey-100'],
    [['text-white', 'md:text-red'], 'text-white md:text-red'],
    // Unknown classes stay; repeats collapse.
    [['my-widget', 'my-widget other'], 'my-widget other'],
    // Vue's class forms.
    [[['h-10', { 'h-8': true, 'w-8': false }], undefined, null, false], 'h-8'],
  ])('%j → %s', (inputs, expected) => {
    expect(cn(...(inputs as unknown[]))).toBe(expected)
  })
})
