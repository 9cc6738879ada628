/** A patient as the chart view is opened with. */
export interface PatientRef {
  id: string;
  name: string;
}
