import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import TLoadingProgressCircle from './TLoadingProgressCircle.vue'

const CIRCUMFERENCE = 2 * Math.PI * 46

describe('TLoadingProgressCircle', () => {
  it.each([[undefined], [0], [Number.NaN]])('with percentage %s spins a short arc and shows no number', (percentage) => {
    const wrapper = mount(TLoadingProgressCircle, { props: { percentage } })
    const arc = wrapper.get('[data-testid="spinner-arc"]')
    expect(arc.attributes('stroke-dasharray')).toBe('50 2000')
    expect(arc.attributes('stroke-linecap')).toBe('round')
    expect(wrapper.get('svg').classes()).toContain('animate-spin')
    expect(wrapper.find('[data-testid="progress-arc"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="progress-text"]').exists()).toBe(false)
    expect(wrapper.attributes('aria-valuenow')).toBeUndefined()
  })

  it.each([
    [45.6, '46 %', 0.456],
    [0.4, '0 %', 0.004],
    [99.5, '100 %', 0.995],
    [100, '100 %', 1],
    [150, '150 %', 1], // the arc never runs past a full circle
  ])('with percentage %s shows %j and an arc of that share from the top', (percentage, text, share) => {
    const wrapper = mount(TLoadingProgressCircle, { props: { percentage } })
    expect(wrapper.get('[data-testid="progress-text"]').text()).toBe(text)
    const arc = wrapper.get('[data-testid="progress-arc"]')
    expect(Number(arc.attributes('stroke-dasharray'))).toBeCloseTo(CIRCUMFERENCE)
    expect(Number(arc.attributes('stroke-dashoffset'))).toBeCloseTo(CIRCUMFERENCE * (1 - share))
    expect(arc.attributes('transform')).toBe('rotate(-90 50 50)')
    expect(arc.classes()).toEqual(expect.arrayContaining(['duration-150', 'ease-linear', 'stroke-emerald-500']))
    expect(wrapper.get('svg').classes()).not.toContain('animate-spin')
    expect(wrapper.attributes('aria-valuenow')).toBe(text.split(' ')[0])
  })

  it('draws the pale track of radius 46 on a 100 grid at the given size', () => {
    const wrapper = mount(TLoadingProgressCircle, { props: { size: 40 } })
    const svg = wrapper.get('svg')
    expect(svg.attributes()).toMatchObject({ width: '40', height: '40', viewBox: '0 0 100 100' })
    expect(svg.get('circle').attributes()).toMatchObject({ r: '46', stroke: '#D1FAE5', 'stroke-width': '8' })
    expect(mount(TLoadingProgressCircle).get('svg').attributes('width')).toBe('100')
  })

  it.each([
    [50, 'text-xs'],
    [51, 'text-xl'],
    [100, 'text-xl'],
    [101, 'text-2xl'],
  ])('at size %d the number is %s', (size, textClass) => {
    const text = mount(TLoadingProgressCircle, { props: { size, percentage: 10 } }).get('[data-testid="progress-text"]')
    expect(text.classes()).toEqual(expect.arrayContaining([textClass, 'font-bold', 'text-emerald-600']))
  })
})
