// What the application set-up hands the telemetry after each load of the
// server configuration.

import { applyPipConfig, type PipClient, type PipConfigSource } from './analytics'
import { setErrorReportTag } from './errorReporting'

/** Tags reports with the customer and starts or stops the analytics as the server says; never fails. */
export async function applyTelemetryConfig(config: PipConfigSource): Promise<PipClient> {
  if (config.customer_id) setErrorReportTag('customer_id', config.customer_id)
  return applyPipConfig(config)
}
