// Records whose tables carry their members one to one: IMU samples, triggers, bounding
// boxes, key points, power measurements and poses.

#include "ek-types/packed_form.hpp"

namespace ek::Types::detail {

// The create function takes its values by position, in schema order. Swapping two arguments of the
// same type, such as two gyroscope axes, would still compile and store wrong samples.
flatbuffers::Offset<IMUFlatbuffer> packElement(Builder &builder, const IMU &sample) {
    return CreateIMUFlatbuffer(builder, sample.timestamp, sample.temperature, sample.accelerometerX,
                               sample.accelerometerY, sample.accelerometerZ, sample.gyroscopeX, sample.gyroscopeY,
                               sample.gyroscopeZ, sample.auxiliary1, sample.auxiliary2, sample.auxiliary3);
}

// Scalars missing from the table read as their schema defaults, so each member is overwritten and
// nothing of a reused sample remains.
void unpackElement(IMU &sample, const IMUFlatbuffer &table) {
    sample.timestamp = table.timestamp();
    sample.temperature = table.temperature();
    sample.accelerometerX = table.accelerometerX();
    sample.accelerometerY = table.accelerometerY();
    sample.accelerometerZ = table.accelerometerZ();
    sample.gyroscopeX = table.gyroscopeX();
    sample.gyroscopeY = table.gyroscopeY();
    sample.gyroscopeZ = table.gyroscopeZ();
    sample.auxiliary1 = table.auxiliary1();
    sample.auxiliary2 = table.auxiliary2();
    sample.auxiliary3 = table.auxiliary3();
}

// The type travels as one signed byte, so its enumerators must stay within -128 to 127.
flatbuffers::Offset<TriggerFlatbuffer> packElement(Builder &builder, const Trigger &trigger) {
    return CreateTriggerFlatbuffer(builder, trigger.timestamp, static_cast<int8_t>(trigger.type));
}

void unpackElement(Trigger &trigger, const TriggerFlatbuffer &table) {
    trigger.timestamp = table.timestamp();
    // The stored byte is cast as it is, so a switch on the type may meet a value that has no
    // enumerator.
    trigger.type = static_cast<TriggerType>(table.type());
}

flatbuffers::Offset<BoundingBoxFlatbuffer> packElement(Builder &builder, const BoundingBox &box) {
    // The label is written before the table is begun, as FlatBuffers does not allow nested
    // building; the table then refers to it by offset.
    const auto label = packString(builder, box.label);
    return CreateBoundingBoxFlatbuffer(builder, box.timestamp, box.coordinate1, box.coordinate2, box.coordinate3,
                                       box.coordinate4, box.extraValue, label);
}

void unpackElement(BoundingBox &box, const BoundingBoxFlatbuffer &table) {
    box.timestamp = table.timestamp();
    box.coordinate1 = table.coordinate1();
    box.coordinate2 = table.coordinate2();
    box.coordinate3 = table.coordinate3();
    box.coordinate4 = table.coordinate4();
    box.extraValue = table.extraValue();
    unpackString(box.label, table.label());
}

flatbuffers::Offset<TimedKeyPointFlatbuffer> packElement(Builder &builder, const TimedKeyPoint &point) {
    // The position is a struct held inside the table. The create function copies it from the
    // address given, so a local variable lives long enough.
    const packed::Point2f position(point.point.x, point.point.y);
    return CreateTimedKeyPointFlatbuffer(builder, &position, point.size, point.angle, point.response, point.octave,
                                         point.classId, point.timestamp);
}

void unpackElement(TimedKeyPoint &point, const TimedKeyPointFlatbuffer &table) {
    // Struct fields come back as a pointer, null when absent. The key point then keeps the
    // position it had, unlike the scalars below, which take their defaults.
    if (const auto *position = table.point(); position != nullptr) {
        point.point = Point2f{position->x(), position->y()};
    }
    point.size = table.size();
    point.angle = table.angle();
    point.response = table.response();
    point.octave = table.octave();
    point.classId = table.classId();
    point.timestamp = table.timestamp();
}

flatbuffers::Offset<PowerMeasurementFlatbuffer> packElement(Builder &builder, const PowerMeasurement &measurement) {
    // As with the box label, the rail name must be complete before its table starts.
    const auto rail = packString(builder, measurement.rail);
    return CreatePowerMeasurementFlatbuffer(builder, measurement.timestamp, rail, measurement.reading1,
                                            measurement.reading2, measurement.reading3);
}

void unpackElement(PowerMeasurement &measurement, const PowerMeasurementFlatbuffer &table) {
    measurement.timestamp = table.timestamp();
    unpackString(measurement.rail, table.rail());
    measurement.reading1 = table.reading1();
    measurement.reading2 = table.reading2();
    measurement.reading3 = table.reading3();
}

// A pose is the root table of its own packet, not an element of a list, hence pack and unpack
// instead of packElement and unpackElement. Both frame names are written ahead of the table.
flatbuffers::Offset<PoseFlatbuffer> pack(Builder &builder, const Pose &pose) {
    const auto referenceFrame = packString(builder, pose.referenceFrame);
    const auto targetFrame = packString(builder, pose.targetFrame);
    const packed::Point3f position(pose.position.x, pose.position.y, pose.position.z);
    // The scalar part w comes first here and in unpack. The two must change together, since a
    // different order would compile and give another rotation.
    const packed::Quaternion orientation(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                                         pose.orientation.z);
    return CreatePoseFlatbuffer(builder, pose.timestamp, &position, &orientation, referenceFrame, targetFrame);
}

// Position and orientation are replaced only when the table has them. A pose at 1, 2, 3 unpacked
// from a table without a position stays at 1, 2, 3 but takes the new timestamp, so start from a
// fresh Pose if old values must not carry over.
void unpack(Pose &pose, const PoseFlatbuffer &table) {
    pose.timestamp = table.timestamp();
    if (const auto *position = table.position(); position != nullptr) {
        pose.position = Point3f{position->x(), position->y(), position->z()};
    }
    if (const auto *orientation = table.orientation(); orientation != nullptr) {
        pose.orientation = Quaternion{orientation->w(), orientation->x(), orientation->y(), orientation->z()};
    }
    // A name left out of the table arrives at unpackString as a null pointer.
    unpackString(pose.referenceFrame, table.referenceFrame());
    unpackString(pose.targetFrame, table.targetFrame());
}

} // namespace ek::Types::detail
