/** A refusal by the server's business rules, carrying its machine-readable code. */
export class DomainError extends Error {
  constructor(
    readonly code: string,
    readonly prefix: "domain.errors.detected" | "validation.errors.detected" = "domain.errors.detected",
  ) {
    super(`${prefix}: ${code}`);
    this.name = "DomainError";
  }
}

/** A failure of a control-API call, answered with its status. */
export class ControlError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = "ControlError";
  }
}
